#include "server/configuration.h"

#include <array>
#include <cstddef>
#include <span>

#include "pc/bios.h"
#include "pc/console.h"
#include "pc/dos_files.h"
#include "pc/program.h"
#include "pc/text_case.h"
#include "server/configuration_entries.h"
#include "server/request_log.h"

namespace {

constexpr std::string_view NO_WEB_ROOT_MESSAGE = "Web page directory not found";
// A settings file that is there but cannot be read ends the program as a missing web root does:
// going on would serve with settings the user did not give, and say nothing about it.
constexpr std::string_view CONFIG_UNREADABLE_MESSAGE = "zarvo.cfg cannot be read";
constexpr int CONFIGURATION_FAILED_EXIT_CODE = 1;
constexpr std::string_view ALL_FILES = "*.*";
constexpr std::string_view ON_VALUE = "YES";

enum class SettingKind {
    Text,   // takes the value as it stands
    OnOff,  // switched on by "YES" in any case, never switched off
};

struct Setting {
    std::string_view key;
    SettingKind kind;
    std::string* text = nullptr;
    int16_t* flag = nullptr;
};

// Matched in this order; the first key found anywhere in an entry decides.
const std::array<Setting, 8> SETTINGS = {{
    {"mydomain", SettingKind::Text, &settings::mydomain, nullptr},
    {"userpw", SettingKind::Text, &settings::userpw, nullptr},
    {"dynip", SettingKind::Text, &settings::dynip, nullptr},
    {"rootdir", SettingKind::Text, &settings::rootdir, nullptr},
    {"dyndns", SettingKind::OnOff, nullptr, &settings::dyndns},
    {"keepalive", SettingKind::OnOff, nullptr, &settings::keepalive},
    {"logfile", SettingKind::OnOff, nullptr, &settings::logfile},
    {"isdn", SettingKind::OnOff, nullptr, &settings::isdn},
}};
constexpr std::string_view CASE_BLIND_KEY = "isdn";  // looked for in the lower-cased entry

void apply_entry(std::string_view entry) {
    if (!entry.empty() && entry.front() == ENTRY_COMMENT_MARK) {
        return;
    }
    const std::string lowered = pc::lower_case(entry);
    for (const Setting& setting : SETTINGS) {
        const std::string_view searched = setting.key == CASE_BLIND_KEY ? lowered : entry;
        if (searched.find(setting.key) == std::string_view::npos) {
            continue;
        }
        const size_t equals = entry.find('=');
        const std::string_view value =
            equals == std::string_view::npos ? entry : entry.substr(equals + 1);
        if (setting.kind == SettingKind::Text) {
            *setting.text =
                std::string(setting.text == &settings::rootdir ? pc::trim_blanks(value) : value);
        } else if (pc::upper_case(value) == ON_VALUE) {
            *setting.flag = 1;
        }
        return;
    }
}

[[noreturn]] void end_at_start(std::string_view message) {
    pc::console::write_line(message);
    pc::exit_program(CONFIGURATION_FAILED_EXIT_CODE);
}

bool ends_in_separator(std::string_view path) {
    return !path.empty() && (path.back() == '\\' || path.back() == '/');
}

void check_web_root() {
    std::string pattern = settings::rootdir;
    if (!pattern.empty() && !ends_in_separator(pattern)) {
        pattern += '\\';
    }
    pattern += ALL_FILES;
    pc::dos::DirectorySearch search;
    if (!search.find_first(pattern)) {
        end_at_start(NO_WEB_ROOT_MESSAGE);
    }
    // A value written with its final "\" keeps a single one.
    if (!settings::rootdir.empty() && !ends_in_separator(settings::rootdir)) {
        settings::rootdir += '\\';
    }
}

}  // namespace

void read_configuration() {
    pc::dos::DirectorySearch search;
    if (!search.find_first(CONFIG_FILE_NAME)) {
        pc::console::write_line();
        pc::console::write_line(NO_CONFIG_MESSAGE);
        pc::console::write_line();
        pc::delay_ms(NO_CONFIG_PAUSE_MS);
        return;
    }
    std::string data;
    {
        pc::dos::File file(CONFIG_FILE_NAME, pc::dos::OpenMode::Read);
        if (!file) {
            end_at_start(CONFIG_UNREADABLE_MESSAGE);
        }
        data = read_whole_file(file);
    }
    EntryReader reader(data);
    while (reader.has_data()) {
        apply_entry(reader.next_entry());
    }
    check_web_root();
    if (settings::logfile == 1) {
        open_request_log();
    }
}
