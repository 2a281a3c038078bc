// Every global of the server is defined here, beside the reset that puts it back, so that no
// global can be added without the reset knowing it. Each is declared in the header of its job.

#include "server/server_state.h"

#include "server/configuration.h"
#include "server/connection_state.h"
#include "server/request_log.h"
#include "server/request_state.h"
#include "server/status_screen.h"

namespace settings {

std::string mydomain;
std::string userpw;
std::string dynip;
std::string rootdir;
int16_t dyndns = 0;
int16_t keepalive = 0;
int16_t logfile = 0;
int16_t isdn = 0;

}  // namespace settings

namespace request {

std::string request_text;
int16_t keep_alive_requested = 0;
RequestKind request_kind = RequestKind::Plain;
std::string request_host;
std::string request_path;
std::string vhost_directory;
uint32_t response_size = 0;
pc::dos::File answering_file;
bool cgi_program_ran = false;

}  // namespace request

namespace connections {

int16_t update_connection = 0;
int16_t current_connection = 0;
std::array<ListenerState, LISTENER_COUNT> listener_states{};
uint8_t connection_state = 0;
uint16_t bytes_waiting = 0;
driverapi::IpAddress peer_address{};
uint16_t peer_port = 0;
uint16_t last_tcp_error = 0;
std::string local_address_text;
std::string netmask_text;
std::string gateway_text;
std::string name_server_text;

}  // namespace connections

namespace screen {

uint16_t request_counter = 0;
int status_row = FIRST_REQUEST_ROW;
int status_column = FIRST_REQUEST_COLUMN;
std::optional<FixedRowsPaint> last_fixed_rows_paint;

}  // namespace screen

namespace request_log {

std::optional<pc::dos::FileHandle> log_file;
std::array<LogCarry, CONNECTION_COUNT> log_carries{};
LogHealth log_health;

}  // namespace request_log

void reset_server_state() {
    settings::mydomain.clear();
    settings::userpw.clear();
    settings::dynip.clear();
    settings::rootdir.clear();
    settings::dyndns = 0;
    settings::keepalive = 0;
    settings::logfile = 0;
    settings::isdn = 0;

    request::request_text.clear();
    request::keep_alive_requested = 0;
    request::request_kind = RequestKind::Plain;
    request::request_host.clear();
    request::request_path.clear();
    request::vhost_directory.clear();
    request::response_size = 0;
    request::answering_file.close();
    request::cgi_program_ran = false;

    connections::update_connection = 0;
    connections::current_connection = 0;
    connections::listener_states.fill(ListenerState{});
    connections::connection_state = 0;
    connections::bytes_waiting = 0;
    connections::peer_address = driverapi::IpAddress{};
    connections::peer_port = 0;
    connections::last_tcp_error = 0;
    connections::local_address_text.clear();
    connections::netmask_text.clear();
    connections::gateway_text.clear();
    connections::name_server_text.clear();

    screen::request_counter = 0;
    screen::status_row = FIRST_REQUEST_ROW;
    screen::status_column = FIRST_REQUEST_COLUMN;
    screen::last_fixed_rows_paint.reset();

    if (request_log::log_file) {
        pc::dos::close_file(*request_log::log_file);
        request_log::log_file.reset();
    }
    request_log::log_carries.fill(LogCarry{});
    request_log::log_health = LogHealth{};
}
