#pragma once
// Closing the server's connections, opening its listeners, closing one and listening on it again,
// and the end of the program when the driver refuses a listen.

#include <cstdint>
#include <string_view>

// The wait limit given to every listen.
constexpr int16_t LISTEN_WAIT_LIMIT_S = 20;
// Where a fatal end leaves DOS's exit code; ESC ends with 0.
constexpr int EXIT_FATAL = 1;
constexpr std::string_view TCP_ERROR_PREFIX = "TCP_ERROR: ";

// Every connection number closed (TCP, UDP and raw IP), current_connection back to 0.
void close_all_connections();
// Every listener listening on HTTP_PORT, its bookkeeping fresh; current_connection back to 0.
void open_listeners();
// Closes a listener and listens on it again, its bookkeeping back to not seen and not timed.
void close_and_listen_again(int16_t connection);
// Prints "TCP_ERROR: " and the code's name and ends the program.
[[noreturn]] void tcp_error_exit(uint16_t code);
