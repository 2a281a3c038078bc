#pragma once
// The server's settings, read from "zarvo.cfg" in the current directory at start-up.

#include <cstdint>
#include <string>
#include <string_view>

constexpr std::string_view CONFIG_FILE_NAME = "zarvo.cfg";
constexpr std::string_view NO_CONFIG_MESSAGE = "No zarvo.cfg file found";
// The pause after NO_CONFIG_MESSAGE; a key does not cut it short.
constexpr uint32_t NO_CONFIG_PAUSE_MS = 1500;

namespace settings {

extern std::string mydomain;
extern std::string userpw;
extern std::string dynip;
extern std::string rootdir;  // ends in "\" after the web-root check, unless empty
// On/off settings: 1 on, 0 off.
extern int16_t dyndns;
extern int16_t keepalive;
extern int16_t logfile;
extern int16_t isdn;

}  // namespace settings

// Reads the settings, checks the web root and opens the log when the logfile setting is on; ends
// the program when the file cannot be read, the web root is missing or the log cannot be opened.
void read_configuration();
