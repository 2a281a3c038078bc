/*
 * Carries out the client's two exchanges one after the other over a single connection number,
 * blocking until each ends. register_public_address drives them: open, wait for the connection,
 * send, wait for data, receive, then judge the reply with the text functions above it. Both waits
 * poll the connection and share wait_started, which has to be set before check_reply_timeout is
 * first asked. The outcome is left in settings.dynip, through which update_dynamic_address learns
 * it, and an abandoned wait has already closed the handles.
 */
#include "dyndns/update_protocol.h"

#include "driverapi/driver_interface.h"
#include "dyndns/base64.h"
#include "dyndns/service_settings.h"
#include "netclient/address_text.h"
#include "netclient/dns_resolver.h"
#include "netclient/driver_discovery.h"
#include "netclient/tcp_sessions.h"
#include "pc/console.h"
#include "pc/idle.h"
#include "server/configuration.h"
#include "server/connection_state.h"
#include "server/connections.h"
#include "server/request_state.h"
#include "server/text_constants.h"
#include "server/timing.h"

namespace dyndns {

namespace {

constexpr char ADDRESS_END = '<';

}  // namespace

// The full URL in the request line names the host, as no Host line is sent. The first LINE_END
// closes that line and the second is the empty line that ends the request.
std::string check_request(std::string_view check_host) {
    std::string request = "GET http://";
    request += check_host;
    request += "/ HTTP/1.0";
    request += LINE_END;
    request += LINE_END;
    return request;
}

std::optional<std::string> address_in_check_reply(std::string_view reply) {
    const size_t marker = reply.find(ADDRESS_MARKER);
    if (marker == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t start = marker + ADDRESS_MARKER.size();
    // Searched from the address onwards, so that the "<" of tags before the marker does not count.
    const size_t end = reply.find(ADDRESS_END, start);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view address = reply.substr(start, end - start);
    // The form alone: the address is passed on as the service wrote it, groups above 255 too.
    if (!driverapi::dotted_quad_groups(address)) {
        return std::nullopt;
    }
    return std::string(address);
}

std::string update_request(std::string_view mydomain, std::string_view public_address,
                           std::string_view update_host, std::string_view userpw) {
    std::string request = "GET /nic/update?system=dyndns&hostname=";
    request += mydomain;
    request += "&myip=";
    request += public_address;
    request += "&wildcard=ON&mx=NOCHG&backmx=NOCHG&offline=NO HTTP/1.0";
    request += LINE_END;
    // The request line holds a path only, so the host has to be named here, unlike in
    // check_request.
    request += "Host: ";
    request += update_host;
    request += LINE_END;
    request += "Authorization: Basic ";
    request += base64_encode(userpw);
    request += LINE_END;
    request += "User-Agent: ";
    request += USER_AGENT;
    request += LINE_END;
    request += LINE_END;
    return request;
}

bool update_accepted(std::string_view reply) {
    for (const std::string_view word : UPDATE_SUCCESS_WORDS) {
        if (reply.find(word) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::string public_address;
float wait_started = 0;

namespace {

// What a wait on the update connection came to.
enum class WaitOutcome {
    Ready,      // established, or bytes waiting
    Abandoned,  // timed out or disconnected; every handle is closed
};

struct ConnectionStatus {
    uint8_t state = 0;
    uint16_t bytes_waiting = 0;
};

ConnectionStatus update_connection_status() {
    ConnectionStatus status;
    uint16_t cx_value = 0;
    driverapi::IpAddress peer;
    uint16_t peer_port = 0;
    // tcpstatus answers through its reference parameters; the last three are passed because the
    // call needs them and are then dropped.
    tcpstatus(connections.update_connection, status.state, status.bytes_waiting, cx_value, peer,
              peer_port);
    return status;
}

// The state stays the raw byte the driver reported, so the enumerator is converted to it and not
// the other way round.
bool is_state(const ConnectionStatus& status, driverapi::TcpState state) {
    return status.state == static_cast<uint8_t>(state);
}

// Between two looks at the connection the PC may rest until the next tick or network activity.
void between_looks() {
    pc::idle_wait();
    serve_pending_poll();
}

WaitOutcome wait_for_connection() {
    wait_started = server_clock();
    for (;;) {
        const ConnectionStatus status = update_connection_status();
        // Asked before the state is judged, so a connection first seen established after the limit
        // is still given up. The call has then printed its message and closed the handles, and
        // callers only return.
        if (check_reply_timeout()) {
            return WaitOutcome::Abandoned;
        }
        if (is_state(status, driverapi::TcpState::Established)) {
            return WaitOutcome::Ready;
        }
        between_looks();
    }
}

WaitOutcome wait_for_data(std::string_view disconnected_message) {
    // The limit starts afresh for this wait, so one exchange may spend up to 15 seconds on
    // connecting and as long again on its reply.
    wait_started = server_clock();
    for (;;) {
        const ConnectionStatus status = update_connection_status();
        // Looked at first, so a dropped connection is reported at once under its own message and
        // not as a timeout.
        if (is_state(status, driverapi::TcpState::Ended)) {
            pc::console::write_line(disconnected_message);
            close_network_handles();
            return WaitOutcome::Abandoned;
        }
        if (check_reply_timeout()) {
            return WaitOutcome::Abandoned;
        }
        if (status.bytes_waiting != 0) {
            return WaitOutcome::Ready;
        }
        between_looks();
    }
}

// Resolves a server, says where it is and opens the update connection to it; a refused open
// ends the program.
void open_update_connection(std::string_view host, std::string_view name, int16_t wait_limit_s) {
    // The host is what gets resolved; name serves only the messages.
    const driverapi::IpAddress address =
        netclient::resolve_host(std::string(host), connections.name_server_text);
    pc::console::write_line("The IP-Address of " + std::string(name) +
                            " is: " + ip_to_text(address));
    uint16_t local_port = 0;
    const uint16_t error =
        tcpopen(connections.update_connection, local_port, address, HTTP_PORT, wait_limit_s);
    if (error != 0) {
        tcp_error_exit(error);
    }
    pc::console::write_line("Connecting to server " + std::string(name));
}

std::string receive_reply() {
    std::string reply(RECEIVE_SIZE, ' ');
    tcpreceive(connections.update_connection, RECEIVE_SIZE, reply);
    return reply;
}

}  // namespace

void register_public_address() {
    // A reference to the setting itself: each assignment or clear below changes settings.dynip at
    // once, and a return without one leaves the old address in place.
    std::string& registered_address = settings.dynip;

    open_update_connection(check_host, CHECK_SERVER_NAME, CHECK_WAIT_LIMIT_S);
    if (wait_for_connection() == WaitOutcome::Abandoned) {
        return;
    }
    tcpsend(connections.update_connection, check_request(check_host));
    if (wait_for_data(CHECK_DISCONNECTED_MESSAGE) == WaitOutcome::Abandoned) {
        return;
    }
    const std::string check_reply = receive_reply();
    // Closed before any further step because the update exchange opens the same connection number
    // again.
    tcpclose(connections.update_connection);
    const auto address = address_in_check_reply(check_reply);
    if (!address) {
        pc::console::write_line(NOT_RETRIEVED_MESSAGE);
        // An empty setting makes update_dynamic_address fall back on default_dynip, unless
        // zarvo.cfg supplies an address at its next read.
        registered_address.clear();
        return;
    }
    public_address = *address;
    pc::console::write_line("New IP address retrieved: " + public_address);
    if (registered_address == public_address) {
        show_status_message(std::string(NO_CHANGE_MESSAGE) + public_address);
        return;
    }

    open_update_connection(update_host, UPDATE_SERVER_NAME, UPDATE_WAIT_LIMIT_S);
    if (wait_for_connection() == WaitOutcome::Abandoned) {
        return;
    }
    tcpsend(connections.update_connection,
            update_request(settings.mydomain, public_address, update_host, settings.userpw));
    if (wait_for_data(UPDATE_DISCONNECTED_MESSAGE) == WaitOutcome::Abandoned) {
        return;
    }
    const std::string update_reply = receive_reply();
    // The printed copy goes through reply_without_credential, while update_accepted judges the
    // reply as received.
    pc::console::write_line("Server members sent : " +
                            reply_without_credential(update_reply, settings.userpw));
    if (update_accepted(update_reply)) {
        // Stored only once the service has accepted it. Stored earlier, a refused address would
        // match the comparison above on the next run and never be sent again.
        registered_address = public_address;
        show_status_message(std::string(NEW_ADDRESS_MESSAGE) + public_address);
    } else {
        show_status_message(std::string(REGISTRATION_ERROR_MESSAGE) + service_domain);
        registered_address.clear();
    }
}

bool check_reply_timeout() {
    // Reaching the limit exactly counts as a timeout: 14.9 seconds keep waiting, 15.0 do not. A
    // true result has side effects, so this is more than a test.
    if (seconds_since(wait_started) < REPLY_TIMEOUT_S) {
        return false;
    }
    pc::console::write_line(NO_REPLY_MESSAGE);
    close_network_handles();
    return true;
}

void close_network_handles() {
    // The server's listeners go down along with the update connection, so they have to be reopened
    // before requests can be taken again.
    close_all_connections();
}

void show_status_message(std::string_view text) {
    const int column = pc::console::where_x();
    const int row = pc::console::where_y();
    pc::console::goto_xy(STATUS_MESSAGE_COLUMN, STATUS_MESSAGE_ROW);
    // Blanks columns 30 to 79 first, so the tail of a longer earlier message does not show behind
    // a shorter one.
    pc::console::write(std::string(STATUS_MESSAGE_WIDTH, ' '));
    pc::console::goto_xy(STATUS_MESSAGE_COLUMN, STATUS_MESSAGE_ROW);
    // Cut to the same 50 columns: "Error registering IP address with " takes 34 of them, which
    // leaves 16 for the service domain.
    pc::console::write(text.substr(0, STATUS_MESSAGE_WIDTH));
    pc::console::goto_xy(column, row);
}

}  // namespace dyndns
