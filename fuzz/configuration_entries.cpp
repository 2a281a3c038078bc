// The entry reader of "zarvo.cfg" (EntryReader) and the two readers built on it: the settings at
// start-up (read_configuration, from a file in the PC's current directory) and the dynamic-DNS
// entries with the rewrite of the file. Entries never hold a line feed, a tab or Ctrl-Z, the
// rewritten text reads back as the same entries with each dynip entry replaced, and its
// dynamic-DNS entries are those of the old text with the new address.

#include "server/configuration_entries.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dyndns/configuration_rewrite.h"
#include "fuzz/fuzz_support.h"
#include "pc/program.h"
#include "server/configuration.h"
#include "server/request_log.h"
#include "server/server_state.h"

namespace {

constexpr std::string_view REGISTERED_ADDRESS = "192.0.2.44";

std::vector<std::string> entries_of(std::string_view text) {
    std::vector<std::string> entries;
    EntryReader reader(text);
    while (reader.has_data()) {
        entries.push_back(reader.next_entry());
    }
    return entries;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The entries the rewrite replaces: those that set dynip when read, and comments naming it.
bool names_dynip(std::string_view entry) {
    if (!contains(entry, "dynip")) {
        return false;
    }
    const bool comment = !entry.empty() && entry.front() == ENTRY_COMMENT_MARK;
    return comment || (!contains(entry, "mydomain") && !contains(entry, "userpw"));
}

// The settings as the server reads them from the file: the dynamic-DNS entries as their own
// reader takes them. The log that a logfile entry opens is removed again.
void read_settings_from_file(std::string_view text, const dyndns::DynamicDnsEntries& entries) {
    testing_support::write_host_file(std::string(CONFIG_FILE_NAME), text);
    reset_server_state();
    try {
        read_configuration();
    } catch (const pc::ProgramExit&) {
        // A web root that is missing ends the program, after the settings were read.
    }
    FUZZ_CHECK(settings.mydomain == entries.mydomain.value_or(""));
    FUZZ_CHECK(settings.userpw == entries.userpw.value_or(""));
    FUZZ_CHECK(settings.dynip == entries.dynip.value_or(""));
    reset_server_state();
    std::error_code ignored;
    std::filesystem::remove(std::string(LOG_FILE_NAME), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz_support::FuzzMachine machine("fuzz-configuration");
    const std::string_view text = fuzz_support::as_text(data, size);

    const std::vector<std::string> entries = entries_of(text);
    size_t total = 0;
    for (const std::string& entry : entries) {
        FUZZ_CHECK(entry.find_first_of("\n\t\x1A") == std::string::npos);
        total += entry.size();
    }
    FUZZ_CHECK(total <= text.size());

    const std::string rewritten = dyndns::rewritten_configuration(text, REGISTERED_ADDRESS);
    std::vector<std::string> expected;
    bool dynip_written = false;
    for (const std::string& entry : entries) {
        if (names_dynip(entry)) {
            expected.push_back("dynip=" + std::string(REGISTERED_ADDRESS));
            dynip_written = true;
        } else {
            expected.push_back(entry);
        }
    }
    FUZZ_CHECK(entries_of(rewritten) == expected);

    const dyndns::DynamicDnsEntries before = dyndns::read_dynamic_dns_entries(text);
    const dyndns::DynamicDnsEntries after = dyndns::read_dynamic_dns_entries(rewritten);
    FUZZ_CHECK(after.mydomain == before.mydomain);
    FUZZ_CHECK(after.userpw == before.userpw);
    if (dynip_written) {
        FUZZ_CHECK(after.dynip == std::string(REGISTERED_ADDRESS));
    } else {
        FUZZ_CHECK(!after.dynip && !before.dynip);
    }

    read_settings_from_file(text, before);
    return 0;
}
