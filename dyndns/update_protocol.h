#pragma once
// The two HTTP/1.0 exchanges of the dynamic-DNS client on the update connection: the
// public-address check and the update request with Basic authentication; their texts, the
// reading of the replies, the waits with their 15-second limit, and the result on the bottom row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dyndns/credential_redaction.h"
#include "server/status_screen.h"

namespace dyndns {

// Precedes the address in the check service's reply.
constexpr std::string_view ADDRESS_MARKER = "ddress: ";
constexpr std::string_view UPDATE_SUCCESS_WORDS[] = {"good", "nochg"};
constexpr std::string_view USER_AGENT = "Zarvo 1.0";
// How the two servers are named in messages.
constexpr std::string_view CHECK_SERVER_NAME = "checkip";
constexpr std::string_view UPDATE_SERVER_NAME = "members";
constexpr std::string_view CHECK_DISCONNECTED_MESSAGE = "Server checkip has disconnected";
constexpr std::string_view UPDATE_DISCONNECTED_MESSAGE = "Server members has disconnected";

// "GET http://<check host>/ HTTP/1.0" and an empty line: no header lines.
std::string check_request(std::string_view check_host);

// The address after the marker up to the next "<", when it is four groups of one to three
// digits joined by single dots; empty when there is no marker, no "<" after it, or anything
// else between them.
std::optional<std::string> address_in_check_reply(std::string_view reply);

// The update of host name mydomain to public_address at the update service, authenticated by
// the Base64 form of the user:password text userpw. The values go in as they stand.
std::string update_request(std::string_view mydomain, std::string_view public_address,
                           std::string_view update_host, std::string_view userpw);

// The update service took the address (or had it already).
bool update_accepted(std::string_view reply);

// The address taken from the last check reply.
extern std::string public_address;
// When the wait in progress began (a server_clock reading).
extern float wait_started;

constexpr int16_t CHECK_WAIT_LIMIT_S = 30;
constexpr int16_t UPDATE_WAIT_LIMIT_S = 20;
constexpr float REPLY_TIMEOUT_S = 15;
constexpr int STATUS_MESSAGE_ROW = BOTTOM_ROW;
constexpr int STATUS_MESSAGE_COLUMN = 30;
constexpr int STATUS_MESSAGE_WIDTH = 50;

constexpr std::string_view NO_REPLY_MESSAGE = "No reply from server ";
constexpr std::string_view NOT_RETRIEVED_MESSAGE = "New IP address could not be retrieved - exit";
constexpr std::string_view NO_CHANGE_MESSAGE = "No change in IP address ";
constexpr std::string_view NEW_ADDRESS_MESSAGE = "New IP address: ";
constexpr std::string_view REGISTRATION_ERROR_MESSAGE = "Error registering IP address with ";

// Asks the check service for the machine's public address and, when it differs from the dynip
// setting (the address registered last), registers it with the update service, on the update
// connection. The dynip setting ends as the new address (registered, or unchanged), as it was
// (no reply, disconnected) or empty (no address in the check reply, registration refused). A
// refused open ends the program. The update connection is left open for close_network_handles.
void register_public_address();
// True once the wait begun at wait_started has lasted 15 seconds: "No reply from server " is
// printed and every handle closed, and the exchange is to be abandoned.
bool check_reply_timeout();
// Ends an exchange: every connection number closed as close_all_connections closes them, the
// update connection among them, whatever their state.
void close_network_handles();
// Puts a one-line result on the bottom row from column 30, the cursor left where it was.
void show_status_message(std::string_view text);

}  // namespace dyndns
