#pragma once
// The server's settings, read from "zarvo.cfg" in the current directory at start-up.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

constexpr std::string_view CONFIG_FILE_NAME = "zarvo.cfg";
constexpr std::string_view NO_CONFIG_MESSAGE = "No zarvo.cfg file found";
// The pause after NO_CONFIG_MESSAGE; a key does not cut it short.
constexpr uint32_t NO_CONFIG_PAUSE_MS = 1500;

struct ServerSettings {
    std::string mydomain;
    std::string userpw;
    std::string dynip;
    std::string rootdir;  // ends in "\" after the web-root check, unless empty
    // On/off settings: 1 on, 0 off.
    int16_t dyndns = 0;
    int16_t keepalive = 0;
    int16_t logfile = 0;
    int16_t isdn = 0;
};
extern ServerSettings settings;

enum class SettingKind {
    Text,   // takes the value as it stands
    OnOff,  // switched on by "YES" in any case, never switched off
};

struct SettingKey {
    std::string_view key;
    SettingKind kind;
};

// Matched in this order; the first key found anywhere in an entry decides.
// One array for the whole program, so that an EntryEffect's setting points into it.
inline constexpr std::array<SettingKey, 8> SETTING_KEYS = {{
    {"mydomain", SettingKind::Text},
    {"userpw", SettingKind::Text},
    {"dynip", SettingKind::Text},
    {"rootdir", SettingKind::Text},
    {"dyndns", SettingKind::OnOff},
    {"keepalive", SettingKind::OnOff},
    {"logfile", SettingKind::OnOff},
    {"isdn", SettingKind::OnOff},
}};
// The one key looked for in the entry turned to lower case; every other key is matched exactly.
constexpr std::string_view CASE_BLIND_KEY = "isdn";
// The value that switches an on/off key on, compared in upper case.
constexpr std::string_view ON_VALUE = "YES";

// What one entry of "zarvo.cfg" does to the settings, decided without doing it.
struct EntryEffect {
    bool comment = false;
    const SettingKey* setting = nullptr;  // the key that decides; none for an entry without a key
    std::string value;         // what the setting takes: after the first "=", else the whole entry
    bool switches_on = false;  // an on/off key's value is "YES"
};
EntryEffect entry_effect(std::string_view entry);
// Sets what the entry sets.
void apply_entry(std::string_view entry);

enum class ConfigurationFileState {
    Missing,     // no plain file "zarvo.cfg": the defaults hold
    Unreadable,  // there, but it cannot be opened for reading
    Read,
};
struct ConfigurationFile {
    ConfigurationFileState state = ConfigurationFileState::Missing;
    std::string data;
};
// The whole of "zarvo.cfg" in the current directory.
ConfigurationFile read_configuration_file();

// True when the web root rootdir names holds a plain file, the server's test that it is there.
bool web_root_found();
// rootdir as a found web root leaves it: ending in one "\", unless it is empty.
void end_rootdir_with_separator();

// Reads the settings, checks the web root and opens the log when the logfile setting is on; ends
// the program when the file cannot be read, the web root is missing or the log cannot be opened.
void read_configuration();
