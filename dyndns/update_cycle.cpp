// The update cycle: its clocks, the keep-alive lookup, the runs of the built-in update and of
// the external updater, and the rebuild of the server's listeners after each run.

#include "dyndns/update_cycle.h"

#include <optional>
#include <string>

#include "driverapi/driver_interface.h"
#include "dyndns/configuration_rewrite.h"
#include "dyndns/service_settings.h"
#include "dyndns/update_protocol.h"
#include "netclient/address_text.h"
#include "netclient/dns_resolver.h"
#include "netclient/driver_discovery.h"
#include "pc/bios.h"
#include "pc/command_interpreter.h"
#include "pc/console.h"
#include "pc/dos_files.h"
#include "pc/memory.h"
#include "pc/time_units.h"
#include "server/configuration.h"
#include "server/configuration_entries.h"
#include "server/connection_state.h"
#include "server/connections.h"
#include "server/status_screen.h"
#include "server/timing.h"

namespace dyndns {

bool keepalive_due(float last_keepalive, float now) {
    return pc::seconds_between(last_keepalive, now) >= KEEPALIVE_INTERVAL_S;
}

bool external_update_due(float last_update, float now) {
    return pc::seconds_between(last_update, now) >= UPDATE_INTERVAL_S;
}

float last_keepalive = 0;
float last_update = UPDATE_NEVER_RAN;

namespace {

// Closes before it opens, so the listeners start from released connections. update_cycle asks for
// the full redraw only after the external updater.
void rebuild_listeners_and_screen(bool redraw_frame) {
    close_all_connections();
    open_listeners();
    if (redraw_frame) {
        draw_fresh_screen();
    } else {
        restart_status_lines();
    }
    show_status();
}

bool configuration_file_exists() {
    pc::dos::DirectorySearch search;
    return search.find_first(CONFIG_FILE_NAME);
}

// A file that cannot be opened gives the same empty text as an empty file.
std::string read_configuration_file() {
    pc::dos::File file(CONFIG_FILE_NAME, pc::dos::OpenMode::Read);
    return file ? read_whole_file(file) : std::string{};
}

// A missing entry keeps the current setting, while an entry present with an empty value overwrites
// it.
void refresh(std::string& setting, const std::optional<std::string>& value) {
    if (value) {
        setting = *value;
    }
}

}  // namespace

void start_update_clocks() {
    last_keepalive = server_clock();
    last_update = UPDATE_NEVER_RAN;
}

void keepalive_check() {
    if (!keepalive_due(last_keepalive, server_clock())) {
        return;
    }
    netclient::resolve_host(std::string(check_host), connections.name_server_text);
    // Read again after the lookup, so the lookup's own duration is not counted: one that starts at
    // 100 s and takes 5 s makes the next due at 165 s.
    last_keepalive = server_clock();
    pc::console::write_line(KEEPALIVE_MESSAGE);
}

void update_cycle() {
    // One reading serves both tests below. After the built-in update last_update equals now, the
    // elapsed time is zero, and the external updater cannot follow in the same pass.
    const float now = server_clock();
    if (last_update == UPDATE_NEVER_RAN) {
        update_dynamic_address();
        // Set whatever the update came to, so a missing zarvo.cfg or an abandoned exchange is not
        // a reason to repeat it on the next pass.
        last_update = now;
        rebuild_listeners_and_screen(false);
    }
    if (external_update_due(last_update, now)) {
        pc::dos::run_command_line(EXTERNAL_UPDATER_COMMAND);
        // A fresh reading, because the command may run for long: started at 700 s and ended at 730
        // s, it is next due at 1330 s, not 1300 s.
        last_update = server_clock();
        rebuild_listeners_and_screen(true);
    }
    short_wait(END_OF_CALL_PAUSE_UNITS);
    short_wait(END_OF_CALL_PAUSE_UNITS);
}

void update_dynamic_address() {
    if (!configuration_file_exists()) {
        pc::console::write_line();
        pc::console::write_line(NO_CONFIG_MESSAGE);
        pc::delay_ms(NO_CONFIG_PAUSE_MS);
        pc::console::write_line();
        return;
    }
    const DynamicDnsEntries entries = read_dynamic_dns_entries(read_configuration_file());
    refresh(settings.mydomain, entries.mydomain);
    refresh(settings.userpw, entries.userpw);
    refresh(settings.dynip, entries.dynip);
    // The dynip setting is the address registered last.
    if (settings.dynip.empty()) {
        settings.dynip = default_dynip;
    }
    // This takes the listeners down too. They stay closed until update_cycle calls
    // rebuild_listeners_and_screen, so any other caller has to reopen them itself.
    close_all_connections();
    // Must be filled in before register_public_address, which resolves both servers through this
    // text.
    connections.name_server_text = ip_to_text(driverapi::IpAddress(
        pc::read32(netclient::information_block_address + driverapi::driver_info::NAME_SERVER)));
    register_public_address();
    pc::console::write_line(std::string(RETRIEVED_MESSAGE) + settings.dynip);
    // The setting may be new, unchanged or empty by now, and it is handed to the rewrite in each
    // case.
    if (!rewrite_configuration_file(settings.dynip)) {
        pc::console::write_line(REWRITE_FAILED_MESSAGE);
    }
    // Needed for the paths on which register_public_address returns with its connection open;
    // after an abandoned wait it merely repeats the close.
    close_network_handles();
}

void reset_update_cycle() {
    last_keepalive = 0;
    last_update = UPDATE_NEVER_RAN;
    public_address.clear();
    wait_started = 0;
}

}  // namespace dyndns
