#pragma once
// The site check: "zarvo.cfg" read as the server reads it, and every file of the web root asked
// for as a browser would ask, through the server's own routing, content types, listings and CGI
// rules. It changes nothing: no setting file, log, listing page or exchange file is written.

#include <string>
#include <string_view>
#include <vector>

// In the order the report shows them.
enum class FindingKind {
    StartUp,             // the server would not start, or would start without its settings
    ConfigurationEntry,  // an entry of "zarvo.cfg" that does not set what it says
    EncodedName,         // a name a browser sends encoded, which the server takes as written
    RequestMark,         // a name the request rules take for something else
    ContentType,         // sent with a type browsers refuse or misread
    NotListed,           // a page the listings leave out
    DefaultDocument,     // a default document that is not served where it is meant
    ListingUnwritable,   // a folder the server cannot write its listing page into
    LargeFile,           // more bytes than a DOS file size tells
    LinkOutside,         // a link that leads out of the web root
    Unservable,          // a file the server cannot serve (empty, unreadable)
    CgiProgram,          // a program of the CGI folder that runs without its data, or never runs
};

struct Finding {
    FindingKind kind;
    std::string text;  // one line: what, why and what to do
};

struct SiteReport {
    std::vector<std::string> settings;  // the settings as the server understands them
    std::vector<Finding> findings;      // in the order they were found
};

// Checks the site of the current directory on the running PC; reads files only.
SiteReport check_site();
// The report as it is printed: the settings, the findings grouped by kind, and their count.
std::string report_text(const SiteReport& report);

// The path a browser sends for a name: blanks, control characters, '"', "#", "%", "<", ">", "?",
// "`", "{", "}" and every byte past ASCII as %XX, each byte on its own.
std::string browser_encoded(std::string_view name);
// A host name or text made safe to print: valid UTF-8 stays, control characters and bytes that
// are no UTF-8 show as \xNN.
std::string shown_text(std::string_view text);
