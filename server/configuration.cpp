/*
 * Turns the text of zarvo.cfg into the fields of settings at start-up. read_configuration loads
 * the file whole, EntryReader cuts it into entries, entry_effect works out what an entry means
 * without changing a setting, and apply_entry stores the result. The web root is tested only after
 * the last entry, because rootdir may stand anywhere in the file, and the log is opened last.
 */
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

// A row fills just the pointer that fits its key's kind: text for Text, flag for OnOff.
// apply_entry picks the pointer by kind and does not test it, so a key whose kind changes needs
// its row changed too.
struct SettingStorage {
    std::string* text = nullptr;
    int16_t* flag = nullptr;
};

// Where each of SETTING_KEYS is kept, in their order.
const std::array<SettingStorage, SETTING_KEYS.size()> SETTING_STORAGE = {{
    {&settings.mydomain, nullptr},
    {&settings.userpw, nullptr},
    {&settings.dynip, nullptr},
    {&settings.rootdir, nullptr},
    {nullptr, &settings.dyndns},
    {nullptr, &settings.keepalive},
    {nullptr, &settings.logfile},
    {nullptr, &settings.isdn},
}};

constexpr std::string_view TRIMMED_KEY = "rootdir";  // its value loses leading and trailing blanks

[[noreturn]] void end_at_start(std::string_view message) {
    pc::console::write_line(message);
    pc::exit_program(CONFIGURATION_FAILED_EXIT_CODE);
}

bool ends_in_separator(std::string_view path) {
    return !path.empty() && (path.back() == '\\' || path.back() == '/');
}

}  // namespace

EntryEffect entry_effect(std::string_view entry) {
    EntryEffect effect;
    if (!entry.empty() && entry.front() == ENTRY_COMMENT_MARK) {
        effect.comment = true;
        return effect;
    }
    // Only the search uses the lowered copy. The value is cut from the entry itself, so its case
    // survives.
    const std::string lowered = pc::lower_case(entry);
    for (const SettingKey& setting : SETTING_KEYS) {
        const std::string_view searched = setting.key == CASE_BLIND_KEY ? lowered : entry;
        if (searched.find(setting.key) == std::string_view::npos) {
            continue;
        }
        // The first "=" splits the entry, so "userpw=a=b" gives "a=b". Without one the whole entry
        // is the value, and a bare "logfile" switches nothing on.
        const size_t equals = entry.find('=');
        const std::string_view value =
            equals == std::string_view::npos ? entry : entry.substr(equals + 1);
        effect.setting = &setting;
        effect.value = std::string(setting.key == TRIMMED_KEY ? pc::trim_blanks(value) : value);
        effect.switches_on =
            setting.kind == SettingKind::OnOff && pc::upper_case(value) == ON_VALUE;
        return effect;
    }
    return effect;
}

// When a text key comes twice the later value stays, while an on/off key once switched on stays
// on.
void apply_entry(std::string_view entry) {
    const EntryEffect effect = entry_effect(entry);
    if (effect.setting == nullptr) {
        return;
    }
    // The setting points into SETTING_KEYS, so its distance from the start is the row number:
    // dynip gives 2. This needs the null test above.
    const SettingStorage& storage =
        SETTING_STORAGE[static_cast<size_t>(effect.setting - SETTING_KEYS.data())];
    if (effect.setting->kind == SettingKind::Text) {
        *storage.text = effect.value;
    } else if (effect.switches_on) {
        *storage.flag = 1;
    }
}

ConfigurationFile read_configuration_file() {
    ConfigurationFile configuration;
    // The search comes before the open so that a missing file, which is allowed, can be told from
    // one that fails to open.
    pc::dos::DirectorySearch search;
    if (!search.find_first(CONFIG_FILE_NAME)) {
        return configuration;
    }
    pc::dos::File file(CONFIG_FILE_NAME, pc::dos::OpenMode::Read);
    if (!file) {
        configuration.state = ConfigurationFileState::Unreadable;
        return configuration;
    }
    configuration.state = ConfigurationFileState::Read;
    configuration.data = read_whole_file(file);
    return configuration;
}

bool web_root_found() {
    // Works on a copy and leaves the setting as it is. "C:\WWW" is searched as "C:\WWW\*.*", and
    // an empty rootdir as "*.*", the current directory.
    std::string pattern = settings.rootdir;
    if (!pattern.empty() && !ends_in_separator(pattern)) {
        pattern += '\\';
    }
    pattern += ALL_FILES;
    pc::dos::DirectorySearch search;
    return search.find_first(pattern);
}

// An empty rootdir stays empty, since a lone "\" would name the root of the drive instead of the
// current directory.
void end_rootdir_with_separator() {
    // A value written with its final "\" keeps a single one.
    if (!settings.rootdir.empty() && !ends_in_separator(settings.rootdir)) {
        settings.rootdir += '\\';
    }
}

void read_configuration() {
    const ConfigurationFile configuration = read_configuration_file();
    if (configuration.state == ConfigurationFileState::Missing) {
        pc::console::write_line();
        pc::console::write_line(NO_CONFIG_MESSAGE);
        pc::console::write_line();
        pc::delay_ms(NO_CONFIG_PAUSE_MS);
        // Without a file neither the web root is checked nor the log opened.
        return;
    }
    if (configuration.state == ConfigurationFileState::Unreadable) {
        end_at_start(CONFIG_UNREADABLE_MESSAGE);
    }
    // The reader only views the data, so configuration has to outlive it.
    EntryReader reader(configuration.data);
    while (reader.has_data()) {
        apply_entry(reader.next_entry());
    }
    if (!web_root_found()) {
        end_at_start(NO_WEB_ROOT_MESSAGE);
    }
    end_rootdir_with_separator();
    if (settings.logfile == 1) {
        open_request_log();
    }
}
