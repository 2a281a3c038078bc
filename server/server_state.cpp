// Every record of the server's state is defined here, beside the reset that puts it back; each
// record's start values are written once, in its type, in the header of its job.

#include "server/server_state.h"

#include "server/configuration.h"
#include "server/connection_state.h"
#include "server/request_log.h"
#include "server/request_state.h"
#include "server/status_screen.h"

ServerSettings settings;
RequestState request;
ServerConnections connections;
ScreenState screen;
RequestLogState request_log;

void reset_server_state() {
    settings = ServerSettings{};
    request = RequestState{};
    connections = ServerConnections{};
    screen = ScreenState{};
    // The log's handle is the one thing a fresh record would not close.
    if (request_log.log_file) {
        pc::dos::close_file(*request_log.log_file);
    }
    request_log = RequestLogState{};
}
