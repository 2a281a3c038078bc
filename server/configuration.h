#pragma once
// The server's settings, read from "zarvo.cfg" in the current directory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pc/dos_files.h"
#include "server/configuration_entries.h"

constexpr std::string_view LOG_FILE_NAME = "zarvo.log";

extern std::string mydomain;
extern std::string userpw;
extern std::string dynip;
extern std::string rootdir;  // ends in "\" after the web-root check, unless empty
// On/off settings: 1 on, 0 off.
extern int16_t dyndns;
extern int16_t keepalive;
extern int16_t logfile;
extern int16_t isdn;

// The request log, open from start-up to termination when logfile is on.
extern std::optional<pc::dos::FileHandle> log_file;

void read_configuration();
// Back to the defaults, the log closed (tests).
void reset_configuration();
