/*
 * Predicts how the server will treat a site by running its own entry parser and router over the
 * configuration and the web root, and words each difference as advice. check_site first applies
 * zarvo.cfg to the global settings, because the walk builds its DOS paths from settings.rootdir.
 * SiteWalk then goes down the folders, makes the GET request a browser would send for each name,
 * routes it and compares the file the route leads to with the file on disk. Findings and settings
 * lines collect in one SiteReport, which report_text groups by kind. browser_encoded and
 * shown_text separate a name as sent from a name as printed.
 */
#include "server/site_check.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "pc/dos_environment.h"
#include "pc/dos_files.h"
#include "pc/text_case.h"
#include "server/cgi_gateway.h"
#include "server/configuration.h"
#include "server/configuration_entries.h"
#include "server/directory_listing.h"
#include "server/request_line.h"
#include "server/request_log.h"
#include "server/request_routing.h"
#include "server/responses.h"
#include "server/web_root.h"

namespace {

namespace dos = pc::dos;

// The Host a browser sends for the server's own address: numeric, so no virtual host.
constexpr std::string_view CHECK_HOST = "127.0.0.1";
// Compared with the lower-cased entry in read_entries, so it has to stay in lower case itself.
// show_settings also compares it with the key's name to withhold the value.
constexpr std::string_view SECRET_KEY = "userpw";  // no text of an entry holding it is shown
constexpr size_t SNIFFED_BYTES = 4096;             // read of a file to tell text from binary
// The web root has depth 0, so folders down to depth 64 are walked and one at depth 65 is left out
// without a finding. Loops through links already end at seen_; this bounds the recursion of a very
// deep tree.
constexpr size_t DEEPEST_FOLDER = 64;
constexpr std::string_view CONFIGURATION_WHERE = "zarvo.cfg";
constexpr std::string_view HTML_INDEX = "index.html";  // the default document elsewhere
// Quoted in the advice on joined entries: the command puts a CR in front of every line end. The
// doubled backslash leaves "\r" in the printed text, which sed itself turns into a CR.
constexpr std::string_view TO_CR_LF = "sed -i 's/$/\\r/' zarvo.cfg";
constexpr char DOS_SEPARATOR = '\\';
constexpr char HOST_SEPARATOR = '/';
constexpr size_t NOT_FOUND = std::string_view::npos;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != NOT_FOUND;
}

// Runs the text through shown_text first, so a control byte in a name or value cannot break up a
// report line. A double quote inside the text is not escaped.
std::string in_quotes(std::string_view text) {
    std::string quoted(1, '"');
    quoted.append(shown_text(text)).push_back('"');
    return quoted;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view end) {
    // The size test has to come first: with a text shorter than the end, the subtraction would
    // wrap and substr would throw. For "A.HTM" and ".htm" the part compared starts at 5 - 4 = 1
    // and is ".HTM".
    return text.size() >= end.size() &&
           pc::equal_ignoring_case(text.substr(text.size() - end.size()), end);
}

// Keeps the order of SETTING_KEYS. check_entry prints this list as the order in which keys are
// looked for, so sorting it for looks would make that message untrue.
std::string key_list() {
    std::string keys;
    for (const SettingKey& setting : SETTING_KEYS) {
        keys += keys.empty() ? "" : ", ";
        keys += setting.key;
    }
    return keys;
}

// Collects lines into a SiteReport it does not own; the SiteReport must outlive it. Findings are
// kept in the order they are added, and report_text relies on that for the order inside each
// group.
class Report {
  public:
    explicit Report(SiteReport& report) : report_(report) {}
    void add(FindingKind kind, std::string text) {
        report_.findings.push_back({kind, std::move(text)});
    }
    void setting(std::string line) { report_.settings.push_back(std::move(line)); }

  private:
    SiteReport& report_;
};

// ---- zarvo.cfg ----

// Where an entry stands in the file, as an editor numbers lines.
class LineNumbers {
  public:
    // LF is counted when the data holds one, so a CR LF pair makes one line and not two; CR is
    // counted only in data without an LF. The view is kept, not copied, so the data must outlive
    // this object.
    explicit LineNumbers(std::string_view data)
        : data_(data), mark_(contains(data, "\n") ? '\n' : '\r') {}
    size_t line_at(size_t position) const {
        // A position behind the end is pulled back to it, since the count below would otherwise
        // run past the data.
        position = std::min(position, data_.size());
        return 1 + static_cast<size_t>(std::count(
                       data_.begin(), data_.begin() + static_cast<ptrdiff_t>(position), mark_));
    }

  private:
    std::string_view data_;
    char mark_;
};

// How many lines of the raw entry hold text: more than one when lines ending in LF alone ran
// together into it.
size_t lines_with_text(std::string_view raw) {
    // A line counts once it holds something other than blanks, CR and commas.
    // "isdn=YES\n\nkeepalive=YES" gives 2: the first LF adds 1, the empty line adds 0 and the
    // return adds 1 for the last line, which no LF ends.
    size_t lines = 0;
    bool text_on_line = false;
    for (const char c : raw) {
        if (c == '\n') {
            lines += text_on_line ? 1 : 0;
            text_on_line = false;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != ',') {
            text_on_line = true;
        }
    }
    return lines + (text_on_line ? 1 : 0);
}

// What the user meant as the key: the trimmed text before the first "=", or the whole entry
// without one. check_entry sets it against effect.setting, the key the server really takes.
std::string_view key_as_written(std::string_view entry) {
    const size_t equals = entry.find('=');
    return pc::trim_blanks(equals == NOT_FOUND ? entry : entry.substr(0, equals));
}

// Ignores case on purpose, although the server matches most keys exactly: that is how check_entry
// recognises a key in the wrong case and can suggest the right one. The result points into
// SETTING_KEYS, so it can be compared with effect.setting by address; null when no key has this
// name.
const SettingKey* key_named(std::string_view written) {
    for (const SettingKey& setting : SETTING_KEYS) {
        if (pc::equal_ignoring_case(written, setting.key)) {
            return &setting;
        }
    }
    return nullptr;
}

// Meant for a value that trimming has changed, because "after" is also the answer when there is no
// blank at either end. " YES" gives "before", " YES " gives "before and after".
std::string blanks_around(std::string_view value) {
    const bool before = value.starts_with(' ');
    const bool after = value.ends_with(' ');
    return before && after ? "before and after" : before ? "before" : "after";
}

// Which text settings took their value from an entry holding the credential's key.
struct SecretSources {
    // Indexed by the key's place in SETTING_KEYS. Each entry that sets a text setting overwrites
    // the flag, so the last such entry decides whether show_settings withholds the value.
    std::array<bool, SETTING_KEYS.size()> from_secret{};
};

// An entry's text or value as the report shows it: nothing of an entry that may carry the
// credential.
std::string shown_entry(std::string_view text, bool secret) {
    return secret ? std::string("(not shown: it may hold the credential)") : in_quotes(text);
}

// Adds at most one finding, picked by the first test that fits: no "=", blanks around the value, a
// word meaning off, anything else. effect.setting must not be null; check_entry returns earlier
// when it is.
void check_on_off_entry(Report& report, std::string_view where, std::string_view entry,
                        const EntryEffect& effect, bool secret) {
    const std::string_view key = effect.setting->key;
    // The entry does what it says, so there is nothing to report.
    if (effect.switches_on) {
        return;
    }
    std::string text(where);
    if (!contains(entry, "=")) {
        text += ": " + shown_entry(entry, secret) + " without \"=\" switches nothing on; write " +
                std::string(key) + "=YES";
    } else if (pc::upper_case(pc::trim_blanks(effect.value)) == ON_VALUE) {
        // The trimmed value equals ON_VALUE and yet the entry did not switch on, so the blanks are
        // what keeps it off. "keepalive= YES" ends here, with blanks "before".
        text += ": " + std::string(key) + " is not switched on: its value " +
                shown_entry(effect.value, secret) + " has blanks " + blanks_around(effect.value) +
                " YES, which are part of the value; write " + std::string(key) + "=YES";
    } else if (const std::string value = pc::upper_case(pc::trim_blanks(effect.value));
               value == "NO" || value == "OFF" || value == "0" || value == "FALSE") {
        // These words get a message of their own because the user expects them to undo an earlier
        // YES. After "isdn=YES", a later "isdn=off" leaves the flag on.
        text += ": " + shown_entry(entry, secret) +
                " switches nothing off: an on/off key is off unless an " +
                "entry switches it on with YES, and no entry switches it off again";
    } else {
        text += ": " + shown_entry(entry, secret) +
                " switches nothing on: only the value YES (in any case) " + "does; write " +
                std::string(key) + "=YES";
    }
    report.add(FindingKind::ConfigurationEntry, text);
}

void check_text_entry(Report& report, std::string_view where, std::string_view entry,
                      const EntryEffect& effect, bool secret) {
    const std::string key(effect.setting->key);
    // Without "=" the server takes the whole entry as the value, key name included. The entry is
    // quoted in the finding unless it may carry the credential; then the sentence is built without
    // the bracket.
    if (!contains(entry, "=")) {
        report.add(FindingKind::ConfigurationEntry,
                   std::string(where) + ": an entry holding " + key + " without \"=\" gives " +
                       key + " the whole entry" + (secret ? "" : " (" + in_quotes(entry) + ")") +
                       " as its value; write " + key + "=value");
        return;
    }
    // The blanks stay in the value the server uses, so a blank behind a folder name in rootdir
    // becomes part of the path. The message says on which side they are, because a quoted trailing
    // blank is easy to overlook.
    if (effect.value != pc::trim_blanks(effect.value)) {
        report.add(FindingKind::ConfigurationEntry,
                   std::string(where) + ": " + key + " takes its value" +
                       (secret ? "" : " " + in_quotes(effect.value)) + " with the blanks " +
                       blanks_around(effect.value) +
                       " it, which are part of the value; remove them");
    }
}

// secret: the entry holds the credential's key in any case, or follows one that a comma ended
// (the rest of a value cut there).
void check_entry(Report& report, std::string_view where, std::string_view entry, bool joined,
                 bool secret, SecretSources& secrets) {
    // The tests below run from the widest cause to the narrowest, and each one that reports also
    // returns, so an entry yields at most one finding: joined lines, comment, no setting, another
    // key taken, then the value.
    const EntryEffect effect = entry_effect(entry);
    if (effect.setting != nullptr && effect.setting->kind == SettingKind::Text) {
        // The subtraction turns the pointer into an index, which works because effect.setting
        // points into SETTING_KEYS. It is done ahead of the early returns, so a setting taken from
        // a joined entry is marked too.
        secrets.from_secret[static_cast<size_t>(effect.setting - SETTING_KEYS.data())] = secret;
    }
    // Comes first because the server sees several lines as one entry here; judging the key or
    // value of that text would only describe a consequence of the line ends.
    if (joined) {
        const std::string what =
            effect.comment ? "the whole of it is a comment"
            : effect.setting != nullptr
                ? "it is taken as " + std::string(effect.setting->key) + " alone"
                : "it sets nothing";
        report.add(FindingKind::ConfigurationEntry,
                   std::string(where) + ": one entry (" + what +
                       "), since these lines end in LF alone, and an entry ends only at a CR or a "
                       "comma; " +
                       "save zarvo.cfg with CR LF line ends (" + std::string(TO_CR_LF) + ")");
        return;
    }
    if (effect.comment) {
        return;
    }
    // From here on two keys are in play: named is the one the user wrote, effect.setting the one
    // the server acts on. Most findings below arise where they differ.
    const std::string_view written = key_as_written(entry);
    const SettingKey* named = key_named(written);
    if (effect.setting == nullptr) {
        std::string text(where);
        // The rest of a userpw value that a comma cut off: no key name stands in front of it, and
        // it may be part of the credential, so the message quotes nothing of it.
        if (secret && named == nullptr) {
            text +=
                ": text without a key, after a comma of a userpw entry, sets nothing: a "
                "comma ends an entry, so the value was cut there; put the whole userpw "
                "entry in double quotes";
        } else if (!contains(entry, "=")) {
            text += ": text without \"=\" or a key sets nothing (a comma ends an entry, so a " +
                    std::string("value holding one is cut there: put such an entry in double ") +
                    "quotes)";
        } else if (named != nullptr) {
            // The key exists but in another case, as in "KeepAlive=YES": key_named finds
            // keepalive, while the server found no setting. Only the key is quoted and not the
            // value, since the entry may be a secret one.
            text += ": " + in_quotes(written) +
                    " sets nothing: keys are matched exactly in lower " + "case (write " +
                    std::string(named->key) + "), only " + std::string(CASE_BLIND_KEY) +
                    " in any case";
        } else {
            // A secret entry cannot arrive here, since one without a known key was taken by the
            // first branch. Quoting what was written in front of "=" therefore shows nothing of
            // the credential.
            text += ": " + in_quotes(written) + " is no key of zarvo.cfg and sets nothing; the " +
                    "keys are " + key_list();
        }
        report.add(FindingKind::ConfigurationEntry, text);
        return;
    }
    // The server looks for key names anywhere in the entry, so a value that contains another key's
    // name can win over the key in front of "=". The message names the two keys but not the value,
    // which may be secret.
    if (named != nullptr && named != effect.setting) {
        report.add(FindingKind::ConfigurationEntry,
                   std::string(where) + ": this " + std::string(named->key) +
                       " entry is taken as " + std::string(effect.setting->key) +
                       " and does not set " + std::string(named->key) + ": its text holds " +
                       in_quotes(effect.setting->key) +
                       ", and the first key found anywhere in an entry decides, looked for in " +
                       "the order " + key_list());
        return;
    }
    if (effect.setting->kind == SettingKind::OnOff) {
        check_on_off_entry(report, where, entry, effect, secret);
    } else {
        check_text_entry(report, where, entry, effect, secret);
    }
}

std::string entry_place(const LineNumbers& lines, size_t first, size_t last) {
    const size_t first_line = lines.line_at(first);
    const size_t last_line = lines.line_at(last);
    std::string where(CONFIGURATION_WHERE);
    if (first_line == last_line) {
        return where + " line " + std::to_string(first_line);
    }
    return where + " lines " + std::to_string(first_line) + "-" + std::to_string(last_line);
}

// Applies every entry as the server does, and says what does not set what it says.
SecretSources read_entries(Report& report, std::string_view data) {
    SecretSources secrets;
    const LineNumbers lines(data);
    // The reader and the line numbers work on the same data, so positions taken from the one can
    // be turned into lines by the other.
    EntryReader reader(data);
    bool after_secret_comma = false;
    while (reader.has_data()) {
        const size_t start = reader.position();
        const std::string entry = reader.next_entry();
        const size_t end = reader.position();
        // Applied before any test or skip, so that settings ends up as the server would have it,
        // whatever is reported about the entry.
        apply_entry(entry);
        // An entry is secret when "userpw" occurs anywhere in it, in any case, even under another
        // key, or when it continues a secret entry that a comma cut.
        const bool secret = after_secret_comma || contains(pc::lower_case(entry), SECRET_KEY);
        // The mark passes on from comma to comma and ends with the line: in "userpw=a,b,c" the
        // pieces "b" and "c" are secret too, the next line is not. It is set before blank entries
        // are skipped, so "userpw=a,,b" still marks "b". The test end > start keeps data[end - 1]
        // inside this entry.
        after_secret_comma = secret && end > start && data[end - 1] == ',';
        if (pc::trim_blanks(entry).empty()) {
            continue;
        }
        // The last character of the entry's own text, before the comma or line end that ends it.
        std::string_view raw = data.substr(start, end - start);
        // Takes off the ending that closed the entry; otherwise a line end or comma behind the
        // text could be counted into its last line.
        while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r' || raw.back() == ',' ||
                                raw.back() == '\x1A')) {
            raw.remove_suffix(1);
        }
        constexpr std::string_view NO_TEXT = " \t\r\n";
        // Leading line ends are skipped so that the entry is placed where its text stands: with
        // raw "\nisdn=YES" first is start + 1, one line further down than start. When nothing but
        // blanks is left the search gives npos, and the minimum turns that into the end of raw.
        const size_t first = start + std::min(raw.find_first_not_of(NO_TEXT), raw.size());
        const size_t last = start + std::min(raw.find_last_not_of(NO_TEXT), raw.size());
        check_entry(report, entry_place(lines, first, last), entry, lines_with_text(raw) > 1,
                    secret, secrets);
    }
    if (reader.ended_at_end_mark()) {
        const std::string_view rest = data.substr(reader.position());
        // Reported only if something would be lost: blanks, line ends and further Ctrl-Z marks
        // behind the first are taken as padding.
        if (rest.find_first_not_of(" \t\r\n\x1A") != NOT_FOUND) {
            report.add(FindingKind::ConfigurationEntry,
                       entry_place(lines, reader.position(), reader.position()) +
                           ": a Ctrl-Z ends zarvo.cfg here, and the lines after it are not read");
        }
    }
    return secrets;
}

// Only the value 1 counts as on; any other number reads as off.
std::string on_off(int16_t flag) {
    return flag == 1 ? "on" : "off";
}

std::string shown_host_path(std::string_view dos_path) {
    // An empty DOS path stands for the working directory, which has to be given to host_path as
    // ".".
    const auto host = dos::host_path(dos_path.empty() ? std::string_view(".") : dos_path);
    if (!host) {
        return "(no host folder)";
    }
    std::string text = host->string();
    // Trailing separators go so that a folder reads the same however rootdir was written; the size
    // test keeps a lone "/", which is the host's root.
    while (text.size() > 1 && text.back() == HOST_SEPARATOR) {
        text.pop_back();
    }
    return shown_text(text);
}

// One row of the settings list. Exactly one of text and flag is set: show_settings tests flag
// first and otherwise reads through text without a further test.
struct ShownSetting {
    std::string_view key;
    const std::string* text;
    const int16_t* flag;
};

void show_settings(Report& report, const SecretSources& secrets, bool web_root_there) {
    // A key added to SETTING_KEYS needs a row here as well. The array takes its size from
    // SETTING_KEYS, so a forgotten row still compiles, with both pointers null, and the loop would
    // read through a null text.
    const std::array<ShownSetting, SETTING_KEYS.size()> shown = {{
        {"mydomain", &settings.mydomain, nullptr},
        {"userpw", &settings.userpw, nullptr},
        {"dynip", &settings.dynip, nullptr},
        {"rootdir", &settings.rootdir, nullptr},
        {"dyndns", nullptr, &settings.dyndns},
        {"keepalive", nullptr, &settings.keepalive},
        {"logfile", nullptr, &settings.logfile},
        {"isdn", nullptr, &settings.isdn},
    }};
    for (const ShownSetting& setting : shown) {
        // Looks the key up by name because the flags in secrets follow the order of SETTING_KEYS,
        // which the rows above need not share.
        const auto key = std::find_if(SETTING_KEYS.begin(), SETTING_KEYS.end(),
                                      [&](const SettingKey& k) { return k.key == setting.key; });
        const bool from_secret =
            key != SETTING_KEYS.end() &&
            secrets.from_secret[static_cast<size_t>(key - SETTING_KEYS.begin())];
        std::string line(setting.key);
        // Pads to a column: the longest key, keepalive, has 9 letters, so 10 leaves at least one
        // blank before the value.
        line.resize(10, ' ');
        if (setting.flag != nullptr) {
            line += on_off(*setting.flag);
        } else if (setting.text->empty()) {
            // The order of these tests matters. An empty value is told as empty even for userpw;
            // after that userpw is withheld by its name, and another setting when its entry held
            // that key, before the plain value may be quoted.
            line += "(empty)";
        } else if (setting.key == SECRET_KEY) {
            line += "set (not shown)";
        } else if (from_secret) {
            line += "set (not shown: it comes from an entry holding userpw)";
        } else {
            line += in_quotes(*setting.text);
        }
        if (setting.key == "rootdir") {
            line += "  web root: " + shown_host_path(web_root_directory());
        }
        if (setting.key == "logfile" && settings.logfile == 1) {
            line += "  log: " + std::string(LOG_FILE_NAME) +
                    " (code page 437, CR LF line ends), appended to";
        }
        report.setting(line);
    }
    for (const VirtualHost& vhost : VIRTUAL_HOSTS) {
        if (!web_root_there) {
            break;
        }
        // Joined without a separator of its own: check_configuration has ended rootdir with one by
        // now whenever the web root was found, and the loop has stopped above when it was not.
        const std::string directory = settings.rootdir + std::string(vhost.directory);
        report.setting(
            "host " + std::string(vhost.host_name) + ": " + shown_host_path(directory) +
            (dos::is_directory(directory) ? "" : " (no such folder: the web root serves)"));
    }
}

// Reads the settings as the server does; false when the web root cannot be walked.
bool check_configuration(Report& report) {
    const ConfigurationFile configuration = read_configuration_file();
    SecretSources secrets;
    switch (configuration.state) {
        case ConfigurationFileState::Missing:
            // A settings line and not a finding, because the server still starts, with its
            // defaults; the walk goes on with them too.
            report.setting("no zarvo.cfg here: zarvo says \"" + std::string(NO_CONFIG_MESSAGE) +
                           "\", waits 1.5 s and starts with the defaults");
            break;
        case ConfigurationFileState::Unreadable:
            report.add(FindingKind::StartUp,
                       "zarvo.cfg cannot be read, and zarvo ends at start: give the user it runs "
                       "as the right to read it");
            // Leaves before show_settings: no entry was applied, so a list of values would
            // describe a start that does not happen.
            return false;
        case ConfigurationFileState::Read:
            secrets = read_entries(report, configuration.data);
            break;
    }
    // Without a zarvo.cfg the server does not look at the web root.
    const bool found = configuration.state == ConfigurationFileState::Missing || web_root_found();
    // Has to come before show_settings and the walk, since both form paths by appending names
    // directly to rootdir.
    if (found) {
        end_rootdir_with_separator();
    }
    // Shown even when the web root was not found, so that the user can compare the rootdir value
    // with the folder it led to.
    show_settings(report, secrets, found);
    if (!found) {
        report.add(FindingKind::StartUp,
                   "the web root " + in_quotes(shown_host_path(web_root_directory())) +
                       " holds no file (or is not there), and zarvo ends at start with \"Web page "
                       "directory not found\": set rootdir to the folder of the pages");
    }
    return found;
}

// ---- the web root ----

struct Place {
    std::string dos_path;  // as the server names it
    std::string shown;     // as the user finds it on the host
    std::string url;       // the path a browser sends, from the first "/"
};

// Extends the three forms of a path together. folder.url must end in "/", as the root's does and
// as walk_folder sees to for the others. Under dos_path "WEB\", shown "web" and url "/", the name
// "a b.htm" becomes "WEB\a b.htm", "web/a b.htm" and "/a%20b.htm". An empty name gives the folder
// itself with its separator, which check_folder_pages uses.
Place child_of(const Place& folder, std::string_view name) {
    Place child;
    child.dos_path = folder.dos_path.empty() || folder.dos_path.ends_with(DOS_SEPARATOR)
                         ? folder.dos_path + std::string(name)
                         : folder.dos_path + DOS_SEPARATOR + std::string(name);
    child.shown = folder.shown.empty() ? shown_text(name) : folder.shown + "/" + shown_text(name);
    child.url = folder.url + browser_encoded(name);
    return child;
}

// The smallest request routing needs: a GET line, a Host and the empty line that ends the headers.
// The url goes in as given, so it must already be encoded the way a browser would do it.
std::string request_for(std::string_view url, std::string_view host) {
    return "GET " + std::string(url) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

// Names each sort of character once, in the order of first appearance. "a b%.txt" gives: a blank
// and "%".
std::string described_characters(std::string_view name) {
    std::vector<std::string> parts;
    const auto note = [&](const std::string& part) {
        if (std::find(parts.begin(), parts.end(), part) == parts.end()) {
            parts.push_back(part);
        }
    };
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == ' ') {
            note("a blank");
        } else if (byte >= 0x80) {
            // Each byte of a UTF-8 letter lands here, but note() keeps a part only once, so a word
            // full of accents still adds one phrase.
            note("letters beyond ASCII");
        } else if (byte < 0x20 || byte == 0x7F) {
            note("a control character");
        } else if (browser_encoded(std::string_view(&c, 1)).size() > 1) {
            note(in_quotes(std::string_view(&c, 1)));
        }
    }
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        // The first part gets nothing in front, the last " and ", those between a comma; testing i
        // == 0 first keeps a single part free of " and ".
        text += i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ";
        text += parts[i];
    }
    return text;
}

// A name with only the characters every request carries as they are and every DOS path can name.
std::string plain_name(std::string_view name) {
    std::string plain;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte >= 0x80) {
            // Steps to the last byte of a UTF-8 character so that it becomes one "_" and not one
            // per byte. "ü 1.htm" turns into "__1.htm": one for the letter, one for the blank.
            while (i + 1 < name.size() &&
                   (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) {
                ++i;
            }
        }
        // A character is kept if a browser sends it unchanged. "\" and ":" are ruled out
        // separately, because browser_encoded lets them through while a DOS path gives them a
        // meaning of their own.
        const bool kept = browser_encoded(name.substr(i, 1)).size() == 1 &&
                          name[i] != DOS_SEPARATOR && name[i] != ':';
        plain += kept ? name[i] : '_';
    }
    return plain;
}

// Why routing does not reach what a request for the place names; empty when it does. Decided by
// the server's own routing: a request as a browser sends it, routed, and what its path opens.
struct Reach {
    // Worded to follow a name or "this folder", so it begins with a verb. Empty means that the
    // request reaches the place.
    std::string problem;
    // Has a meaning only when problem is not empty.
    FindingKind kind = FindingKind::RequestMark;
    // Kept so that check_file opens the very path routing chose instead of working it out again.
    RequestRoute route;
};

// Declared ahead because rename_or_lower_case and reach call each other.
Reach reach(const Place& place, std::string_view name, std::string_view url,
            std::string_view host = CHECK_HOST);

// What to do about a name the request rules misread: a link in lower case where that reaches it
// (names are found in any case, the rules' marks only in upper case), else a new name.
std::string rename_or_lower_case(const Place& place, std::string_view name, std::string_view url) {
    const std::string lowered = pc::lower_case(url);
    // The first test ends the mutual recursion: a url already in lower case is not tried again, so
    // it goes one level deep. "/OVERHEAD.HTM" holds "HEAD", but "/overhead.htm" does not and still
    // finds the file, so the link is suggested before a new name.
    if (lowered != url && reach(place, name, lowered).problem.empty()) {
        return "; link to it in lower case, " + shown_text(lowered) +
               ", which finds it (names are matched in any case), or rename it";
    }
    return "; rename it";
}

Reach reach(const Place& place, std::string_view name, std::string_view url,
            std::string_view host) {
    Reach result;
    // This local text hides the global request record inside the function. The class's mark is a
    // view of request text, so it is read here, while the text lives; callers take route.path,
    // which is a string of its own.
    const std::string request = request_for(url, host);
    result.route = route_request(request);
    const RequestRoute& route = result.route;
    switch (route.drop) {
        case DropReason::None:
            break;
        case DropReason::ParentMark:
            result.problem =
                "holds \"..\", and zarvo drops every request holding \"..\" unanswered; rename it";
            return result;
        case DropReason::Drive:
            result.problem =
                "holds \":\", which zarvo takes for a drive: it drops the request "
                "unanswered; rename it";
            return result;
        case DropReason::HostRoot:
        // request_for always writes "HTTP" into the request line, so NoProtocol stands here to
        // complete the switch.
        case DropReason::NoProtocol:
            result.problem = "is asked for with a path zarvo drops unanswered";
            return result;
    }
    // The request built above is a GET, so any other kind must come from a mark that routing found
    // in the text. In practice that is the url, as the method is fixed and the Host numeric.
    if (route.request_class.kind == RequestKind::Head) {
        result.problem =
            "holds \"HEAD\", so every request for it is taken as a HEAD request and "
            "answered with headers only: a browser gets no page" +
            rename_or_lower_case(place, name, url);
        return result;
    }
    if (route.request_class.kind == RequestKind::Cgi) {
        result.problem = "holds " + in_quotes(route.request_class.mark) +
                         ", so a request for it runs the CGI step and is answered with the CGI "
                         "page (404 when no program runs)" +
                         rename_or_lower_case(place, name, url);
        return result;
    }
    if (route.request_class.kind == RequestKind::Refused) {
        result.problem = "is asked for with a method zarvo refuses";
        return result;
    }
    // path_part gives the path without its leading "/", hence substr(1). The two differ when
    // routing cut the path at "HTTP": "/MYHTTP.HTM" is seen as "MY", and "/HTTP.HTM" as an empty
    // path, which asks for the home page.
    if (path_part(request) != url.substr(1)) {
        const std::string_view seen = path_part(request);
        result.problem = "holds \"HTTP\", where zarvo ends a request's path: a request for it " +
                         std::string("asks for /") + shown_text(seen) +
                         (seen.empty() ? " (the home page)" : "") + " instead" +
                         rename_or_lower_case(place, name, url);
        return result;
    }
    std::string wanted = place.dos_path;
    std::string routed = route.path;
    // A folder's url ends in "/", so its routed path ends in a separator, while place.dos_path has
    // none. Both have to name the folder in the same way before they are looked up.
    while (routed.ends_with(DOS_SEPARATOR)) {
        routed.pop_back();
    }
    const std::optional<dos::FileIdentity> identity = dos::file_identity(wanted);
    // Compares the files themselves and not the spelling of the paths, so a difference in case
    // does not matter. Testing identity first keeps two paths that both lead nowhere from counting
    // as a match.
    if (identity && dos::file_identity(routed) == identity) {
        return result;
    }
    result.kind = FindingKind::EncodedName;
    if (!identity) {
        // The name came from a directory search and yet its DOS path leads to no file, so it
        // cannot be written as a DOS path at all.
        result.problem =
            "holds \"\\\" or a control character, so no DOS path, and no request, "
            "can name it; rename it to " +
            in_quotes(plain_name(name));
    } else if (browser_encoded(name) != name) {
        // The usual case for blanks and accents: "a b.htm" is asked for as "a%20b.htm", the server
        // looks for exactly that name and finds none. The advice here is "a_b.htm".
        result.problem = "holds " + described_characters(name) + ", which a browser sends as " +
                         in_quotes(browser_encoded(name)) +
                         ", and zarvo takes names as written (it decodes no %XX): rename it "
                         "to " +
                         in_quotes(plain_name(name));
    } else {
        result.kind = FindingKind::Unservable;
        result.problem = "is not what a request for " + in_quotes(url) + " finds";
    }
    return result;
}

struct TypeRule {
    std::string_view extension;  // with its "."
    std::string_view content_type;
    std::string_view effect;  // what browsers do with it under another type, and what to do
};

constexpr std::string_view SHOWN_AS_A_PAGE = "opened directly, a browser shows its bytes as a page";

// Types browsers need to be told, whose names the server's table does not know.
constexpr std::array<TypeRule, 17> TYPE_RULES = {{
    {".svg", "image/svg+xml", "browsers show no picture for it; use a .PNG or .GIF"},
    {".js", "text/javascript",
     "Chromium refuses it as a module script; load it as a classic script or put it in the page"},
    {".mjs", "text/javascript",
     "Chromium refuses it as a module script; load it as a classic script or put it in the page"},
    {".json", "application/json",
     "fetch() still reads it, but a browser that opens it takes it for a page; for reading, name "
     "it .TXT"},
    {".wasm", "application/wasm",
     "WebAssembly.instantiateStreaming refuses it; instantiate the bytes fetched instead"},
    {".ico", "image/x-icon",
     "opened directly, a browser shows its bytes as a page; use a .PNG icon"},
    {".webp", "image/webp",
     "opened directly, a browser shows its bytes as a page; use a .PNG or .JPG"},
    {".avif", "image/avif",
     "opened directly, a browser shows its bytes as a page; use a .PNG or .JPG"},
    {".bmp", "image/bmp",
     "opened directly, a browser shows its bytes as a page; use a .PNG or .GIF"},
    {".mp4", "video/mp4",
     "opened directly, a browser shows its bytes as a page; offer it as a .ZIP"},
    {".webm", "video/webm",
     "opened directly, a browser shows its bytes as a page; offer it as a .ZIP"},
    {".mp3", "audio/mpeg", "opened directly, a browser shows its bytes as a page; use a .WAV"},
    {".ogg", "audio/ogg", "opened directly, a browser shows its bytes as a page; use a .WAV"},
    {".woff2", "font/woff2", "opened directly, a browser shows its bytes as a page"},
    {".woff", "font/woff", "opened directly, a browser shows its bytes as a page"},
    {".ttf", "font/ttf", "opened directly, a browser shows its bytes as a page"},
    {".otf", "font/otf", "opened directly, a browser shows its bytes as a page"},
}};

// Each extension starts with the one "." it holds, so at most one rule can fit a name and the
// order of the table does not matter: "x.woff2" does not end in ".woff".
const TypeRule* type_rule_for(std::string_view name) {
    for (const TypeRule& rule : TYPE_RULES) {
        if (ends_with_ignoring_case(name, rule.extension)) {
            return &rule;
        }
    }
    return nullptr;
}

bool is_page_name(std::string_view name) {
    return ends_with_ignoring_case(name, ".htm") || ends_with_ignoring_case(name, ".html");
}

// A zero byte is the sign of a binary file, so text in UTF-16 counts as binary and a file whose
// first zero lies behind the first 4096 bytes counts as text. Reading moves the file's position on
// for the caller.
bool holds_binary_bytes(dos::File& file) {
    std::array<std::byte, SNIFFED_BYTES> start{};
    const size_t count = file.read(start);
    // Only the bytes read are looked at. The array starts filled with zeros, so testing the whole
    // of it would call any file shorter than 4096 bytes binary.
    return std::any_of(start.begin(), start.begin() + static_cast<ptrdiff_t>(count),
                       [](std::byte b) { return b == std::byte{0}; });
}

std::string type_of(const ContentTypeRule* rule) {
    return std::string(rule != nullptr ? rule->content_type : DEFAULT_CONTENT_TYPE);
}

// One walk through the web root. The members carry state from folder to folder and are not
// cleared, so an object serves for a single walk.
class SiteWalk {
  public:
    explicit SiteWalk(Report& report) : report_(report) {}

    void walk() {
        root_.dos_path = settings.rootdir;
        root_.url = "/";
        const std::string shown = shown_host_path(web_root_directory());
        // The working directory is kept as an empty text, so that a file in it is reported as
        // "a.htm" and not "./a.htm"; add() and shown_folder() put a name in when the folder itself
        // is meant.
        root_.shown = shown == "." ? "" : shown;
        // Both this list and cgi_folder_, which check_cgi_folder sets, are consulted while
        // walking, so they must be filled before walk_folder starts.
        skipped_ = unserved_files();
        check_cgi_folder();
        walk_folder(root_, 0);
    }

  private:
    void add(FindingKind kind, const std::string& shown, const std::string& text) {
        report_.add(kind, (shown.empty() ? std::string(".") : shown) + ": " + text);
    }

    std::string shown_folder(const Place& folder) const {
        return folder.shown.empty() ? "the web root" : folder.shown;
    }

    static std::string search_pattern(const Place& folder) {
        const std::string& path = folder.dos_path;
        if (path.empty()) {
            return "*.*";
        }
        return path.ends_with(DOS_SEPARATOR) ? path + "*.*" : path + DOS_SEPARATOR + "*.*";
    }

    // Reads the whole folder before returning, so its search has ended by the time walk_folder
    // goes into a subfolder and no search stays open at each level. The DIRECTORY attribute brings
    // in folders beside the plain files.
    static std::vector<dos::DirectoryEntry> entries_of(const Place& folder) {
        std::vector<dos::DirectoryEntry> entries;
        dos::DirectorySearch search;
        if (search.find_first(search_pattern(folder), dos::attribute::DIRECTORY)) {
            do {
                entries.push_back(search.entry());
            } while (search.find_next());
        }
        return entries;
    }

    const VirtualHost* vhost_of(const Place& folder) const {
        for (const VirtualHost& vhost : VIRTUAL_HOSTS) {
            const std::string directory = settings.rootdir + std::string(vhost.directory);
            // The folder must exist, as walk_folder has made sure: two paths without a file behind
            // them both give an empty identity, and those would compare equal.
            if (dos::file_identity(directory) == dos::file_identity(folder.dos_path)) {
                return &vhost;
            }
        }
        return nullptr;
    }

    void walk_folder(const Place& folder, size_t depth) {
        const auto identity = dos::file_identity(folder.dos_path.empty() ? "." : folder.dos_path);
        // A folder reached a second time, through a link for instance, is not walked again; that
        // ends loops and avoids double findings.
        if (!identity || depth > DEEPEST_FOLDER ||
            std::find(seen_.begin(), seen_.end(), *identity) != seen_.end()) {
            return;
        }
        seen_.push_back(*identity);
        const std::vector<dos::DirectoryEntry> entries = entries_of(folder);
        // Has to run before the entries: it notes an index.html it has reported in
        // index_html_reported_, and check_file looks there to keep from reporting the page twice.
        check_folder_pages(folder, depth, entries);
        for (const dos::DirectoryEntry& entry : entries) {
            const Place place = child_of(folder, entry.name);
            const auto place_identity = dos::file_identity(place.dos_path);
            // The server's own files and the CGI folder are passed over, since they are not pages.
            // An entry without an identity goes on to reach(), which explains its name.
            // cgi_folder_ is empty when that folder lies outside the web root, and then equals no
            // real identity.
            if (place_identity &&
                (std::find(skipped_.begin(), skipped_.end(), *place_identity) != skipped_.end() ||
                 place_identity == cgi_folder_)) {
                continue;
            }
            if (place_identity && !dos::path_stays_within(place.dos_path, web_root_directory())) {
                add(FindingKind::LinkOutside, place.shown,
                    "a link that leads out of the web root, which zarvo never follows: copy what "
                    "it names into the web root");
                continue;
            }
            if ((entry.attributes & dos::attribute::DIRECTORY) != 0) {
                // Asked for with the numeric Host, so folders of virtual hosts are checked here by
                // their path below the web root.
                const Reach reached = reach(place, entry.name, place.url + "/");
                if (!reached.problem.empty()) {
                    // One finding stands for the whole subtree: going in would repeat the same
                    // cause for every file, as the folder's name is part of each url.
                    add(reached.kind, place.shown + "/",
                        "this folder " + reached.problem + "; nothing in it can be reached");
                    continue;
                }
                Place inner = place;
                // child_of appends names directly to the url, so the slash has to be there before
                // the folder is walked.
                inner.url += "/";
                walk_folder(inner, depth + 1);
            } else {
                check_file(place, entry);
            }
        }
    }

    // The checks go from reaching the file to opening it to its size, each returning on failure,
    // because the type and listing advice below makes sense only for a file that is answered.
    void check_file(const Place& place, const dos::DirectoryEntry& entry) {
        const Reach reached = reach(place, entry.name, place.url);
        if (!reached.problem.empty()) {
            add(reached.kind, place.shown, reached.problem);
            return;
        }
        dos::File file = open_page_file(reached.route.path);
        if (!file) {
            add(FindingKind::Unservable, place.shown,
                "zarvo cannot open it for reading: give the user zarvo runs as the right to read "
                "it");
            return;
        }
        // A size that cannot be told counts as 0 here and is reported like an empty file.
        if (file.size().value_or(0) == 0) {
            add(FindingKind::Unservable, place.shown,
                "is empty, and zarvo answers an empty file with 404 NOT FOUND: give it content or "
                "remove it");
            return;
        }
        // No return here: the start of the file is still sent, so its type matters as well.
        if (entry.beyond_dos_size) {
            add(FindingKind::LargeFile, place.shown,
                "holds 4 GiB or more, more than a DOS file size tells: zarvo announces and sends "
                "only its first 4294967295 bytes; split it into parts under 4 GiB");
        }
        check_type(place, entry.name, reached.route.path, file);
        if (is_page_name(entry.name) && !dos::wildcard_match(LISTED_PATTERN, entry.name) &&
            std::none_of(index_html_reported_.begin(), index_html_reported_.end(),
                         [&](const std::string& reported) {
                             return pc::equal_ignoring_case(reported, place.dos_path);
                         })) {
            // Dropping the last character turns "about.html" into "about.htm". That fits because a
            // page name ends in .htm or .html, and the shorter form is the one taken to match
            // LISTED_PATTERN.
            add(FindingKind::NotListed, place.shown,
                "a page the listings leave out, since they link only " +
                    std::string(LISTED_PATTERN) + " names: rename it to " +
                    in_quotes(entry.name.substr(0, entry.name.size() - 1)));
        }
    }

    void check_type(const Place& place, std::string_view name, std::string_view routed,
                    dos::File& file) {
        // Decided from the whole routed path, folders included, as the server does. A page in
        // "MY.DOCS" gets application/msword, because ".DOC" occurs in its path.
        const ContentTypeRule* rule = content_type_rule_for(routed);
        if (is_page_name(name)) {
            // A page needs the default type, so any rule that matches is a wrong one for it,
            // whatever type it gives.
            if (rule != nullptr) {
                add(FindingKind::ContentType, place.shown,
                    "a page sent as " + type_of(rule) + ", since its path holds " +
                        in_quotes(rule->mark) +
                        " (in any case): a browser does not show it as a "
                        "page; rename what holds it");
            }
            return;
        }
        if (const TypeRule* wanted = type_rule_for(name)) {
            // For "logo.svg" no mark matches, so type_of gives text/html, which differs from
            // image/svg+xml. If the types agree nothing is added, and the return below keeps such
            // a file from the test for zero bytes.
            if (type_of(rule) != wanted->content_type) {
                add(FindingKind::ContentType, place.shown,
                    "sent as " + type_of(rule) + ", not " + std::string(wanted->content_type) +
                        ": " + std::string(wanted->effect));
            }
            return;
        }
        // Left are names that neither table knows. A file with a mark is taken at its type, and
        // only one that falls to text/html is read to see whether its bytes are text.
        if (rule == nullptr && holds_binary_bytes(file)) {
            add(FindingKind::ContentType, place.shown,
                "a binary file sent as text/html (zarvo's types know no name like it): " +
                    std::string(SHOWN_AS_A_PAGE) + " instead of saving it; offer it as a .ZIP");
        }
    }

    // The default document and the listing of a folder, as a request for the folder finds them:
    // "/" of the web root and of each virtual host's folder, "/sub/" of any other.
    void check_folder_pages(const Place& folder, size_t depth,
                            const std::vector<dos::DirectoryEntry>& entries) {
        // A virtual host's folder is looked for just below the web root only; deeper folders are
        // treated as plain ones.
        const VirtualHost* vhost = depth == 1 ? vhost_of(folder) : nullptr;
        const bool home = depth == 0 || vhost != nullptr;
        const std::string url = home ? "/" : folder.url;
        // With the virtual host's name as Host, routing puts its directory in front of the path,
        // so "/" leads to that folder's default document and not to the web root's.
        const RequestRoute route =
            route_request(request_for(url, vhost != nullptr ? vhost->host_name : CHECK_HOST));
        dos::File page = open_page_file(route.path);
        // An empty default document does not count as an answer, in line with what check_file
        // reports for empty files; the checks below then go on.
        if (page && page.size().value_or(0) != 0) {
            return;  // the default document answers
        }
        const std::string shown = shown_folder(folder);
        const std::string asked =
            home && vhost != nullptr ? "http://" + std::string(vhost->host_name) + "/" : url;
        const auto named = [&](std::string_view name) {
            return std::any_of(entries.begin(), entries.end(), [&](const dos::DirectoryEntry& e) {
                return (e.attributes & dos::attribute::DIRECTORY) == 0 &&
                       pc::equal_ignoring_case(e.name, name);
            });
        };
        const std::string index_path =
            folder.dos_path +
            (folder.dos_path.empty() || folder.dos_path.ends_with(DOS_SEPARATOR)
                 ? ""
                 : std::string(1, DOS_SEPARATOR)) +
            std::string(DEFAULT_DOCUMENT);
        dos::File index = open_page_file(index_path);
        const bool has_index = index && index.size().value_or(0) != 0;
        // The empty name yields the folder with its separator in both the shown and the DOS form,
        // so a file name can be appended directly below.
        const Place in_folder = child_of(folder, "");
        // Chiefly the case of a subfolder: a home folder with a filled default document has
        // already returned above, whereas "/sub/" is not an empty path and gets a listing although
        // the document is there.
        if (has_index) {
            add(FindingKind::DefaultDocument, in_folder.shown + std::string(DEFAULT_DOCUMENT),
                shown_text(asked) +
                    " shows a listing of the folder, not this page: only an empty "
                    "path gets the default document; link to " +
                    shown_text(url) + std::string(DEFAULT_DOCUMENT));
        } else if (named(HTML_INDEX)) {
            // Remembered by DOS path so that check_file does not also report the page as left out
            // of listings. It compares without case, so the spelling of HTML_INDEX will do for
            // "INDEX.HTML" too.
            index_html_reported_.push_back(in_folder.dos_path +
                                           std::string(HTML_INDEX));  // any case
            add(FindingKind::DefaultDocument, in_folder.shown + std::string(HTML_INDEX),
                home ? shown_text(asked) +
                           " shows a listing, not this page: the default "
                           "document is " +
                           std::string(DEFAULT_DOCUMENT) + " (in any case); rename it to " +
                           std::string(DEFAULT_DOCUMENT)
                     : shown_text(asked) +
                           " shows a listing, not this page, which the listing "
                           "leaves out: only an empty path gets a default "
                           "document; rename it to " +
                           std::string(DEFAULT_DOCUMENT) + " and link to " + shown_text(url) +
                           std::string(DEFAULT_DOCUMENT));
        } else if (home && !std::any_of(entries.begin(), entries.end(), [](const auto& e) {
                       // The listing page itself is left out of account: it may remain from an
                       // earlier listing and would make an empty folder look filled. Subfolders
                       // are not reported, since having no pages is ordinary there.
                       return (e.attributes & dos::attribute::DIRECTORY) == 0 &&
                              dos::wildcard_match(LISTED_PATTERN, e.name) &&
                              !pc::equal_ignoring_case(e.name, LISTING_PAGE_NAME);
                   })) {
            add(FindingKind::DefaultDocument, shown,
                shown_text(asked) + " shows an empty listing: the folder has no " +
                    std::string(DEFAULT_DOCUMENT) + ", and listings link only " +
                    std::string(LISTED_PATTERN) + " pages; add an " +
                    std::string(DEFAULT_DOCUMENT));
        }
        const std::optional<std::string> listed = listing_request_path(route.path);
        // Tested only where routing would write a listing; no value means that the answer is 404
        // anyway. A listing has to be written into the folder before it can be sent, so a folder
        // that takes no file gives no listing.
        if (listed && !listing_page_writable(listing_directory(*listed))) {
            add(FindingKind::ListingUnwritable, shown,
                "zarvo cannot write the listing page " + std::string(LISTING_PAGE_NAME) +
                    " there, so " + shown_text(asked) + " answers 404 NOT FOUND: " +
                    (std::any_of(entries.begin(), entries.end(),
                                 [](const auto& e) {
                                     // Tells the two causes apart: an entry of that name is
                                     // already there and cannot be overwritten, or there is none
                                     // and the folder itself refuses a new file.
                                     return pc::equal_ignoring_case(e.name, LISTING_PAGE_NAME);
                                 })
                         ? "its " + std::string(LISTING_PAGE_NAME) +
                               " is no plain file zarvo may write (a folder, a link, a read-only "
                               "file or one with a second name)"
                         : std::string("the folder is read-only for zarvo")));
        }
    }

    // Programs of the CGI folder (of the working directory): their variables and their names.
    void check_cgi_folder() {
        if (!dos::is_directory(CGI_DIRECTORY)) {
            return;
        }
        if (dos::path_stays_within(CGI_DIRECTORY, web_root_directory())) {
            // Kept only when the folder lies inside the web root, so that the walk passes over it:
            // the one finding here covers its programs, and they are not judged as pages.
            cgi_folder_ = dos::file_identity(CGI_DIRECTORY);
            add(FindingKind::CgiProgram, std::string(CGI_DIRECTORY),
                "the web root holds the CGI folder, so a browser can fetch its programs as files; "
                "put the pages in a folder of their own and set rootdir to it");
        }
        std::vector<std::string> programs;
        dos::DirectorySearch search;
        if (search.find_first(std::string(CGI_DIRECTORY) + DOS_SEPARATOR + "*.*")) {
            do {
                const std::string path =
                    std::string(CGI_DIRECTORY) + DOS_SEPARATOR + search.entry().name;
                // The files that carry data to and from a program lie in the same folder and are
                // not programs.
                if (pc::equal_ignoring_case(path, CGI_INPUT_FILE) ||
                    pc::equal_ignoring_case(path, CGI_OUTPUT_FILE)) {
                    continue;
                }
                programs.push_back(search.entry().name);
                check_program_name(path, search.entry().name);
            } while (search.find_next());
        }
        if (programs.empty()) {
            return;
        }
        struct Variable {
            std::string_view name;
            std::string_view carries;
        };
        constexpr std::array<Variable, 3> VARIABLES = {{
            {QUERY_STRING_VARIABLE, "query (the data of a GET form)"},
            {REQUEST_METHOD_VARIABLE, "method (GET or POST)"},
            {CONTENT_LENGTH_VARIABLE, "length of the data on standard input"},
        }};
        std::string who;
        // Up to three programs are named, as in "A.EXE, B.EXE and C.EXE get"; with four the text
        // is "its 4 programs get". The verb is part of the phrase because it has to agree with the
        // number.
        if (programs.size() > 3) {
            who = "its " + std::to_string(programs.size()) + " programs get";
        } else {
            for (size_t i = 0; i < programs.size(); ++i) {
                who += i == 0 ? "" : i + 1 == programs.size() ? " and " : ", ";
                who += shown_text(programs[i]);
            }
            who += programs.size() == 1 ? " gets" : " get";
        }
        for (const Variable& variable : VARIABLES) {
            if (cgi_variable_passed(variable.name)) {
                continue;
            }
            const std::string name(variable.name);
            // Reached only for a variable that is not passed on, so one that has a value in the
            // environment at all can only be there without content. The message separates this
            // from one that is not defined.
            const bool empty = dos::get_environment(variable.name).has_value();
            add(FindingKind::CgiProgram, std::string(CGI_DIRECTORY),
                name + (empty ? " is empty" : " is not defined") + ", so " + who + " no " +
                    std::string(variable.carries) +
                    ": zarvo updates only a variable defined with a value before it starts; "
                    "define it first (on DOS: SET " +
                    name + "=-; here: export " + name + "=-, or " + name + "=- zarvo)");
        }
    }

    void check_program_name(const std::string& path, std::string_view name) {
        std::string why;
        switch (cgi_program_refusal(path)) {
            // Neither case needs a rename: the program is accepted, or nothing is there to run.
            // The other refusals go on to the finding below the switch.
            case ProgramRefusal::None:
            case ProgramRefusal::Missing:
                return;
            case ProgramRefusal::Characters:
                why = "its name may hold only letters, digits, \"_\", \"-\" and \".\"";
                break;
            case ProgramRefusal::TooLong:
                why = "its command would be longer than the " + std::to_string(COMMAND_LIMIT) +
                      " characters the command interpreter takes";
                break;
            case ProgramRefusal::Empty:
            case ProgramRefusal::Placement:
                why = "its path is refused";
                break;
        }
        add(FindingKind::CgiProgram, std::string(CGI_DIRECTORY) + "/" + shown_text(name),
            "zarvo never runs it: " + why + "; rename it to " + in_quotes(plain_name(name)));
    }

    Report& report_;
    Place root_;
    std::vector<dos::FileIdentity> skipped_;
    // Folders already entered, added before their entries are read so that a link back to a folder
    // being walked is caught too.
    std::vector<dos::FileIdentity> seen_;
    std::optional<dos::FileIdentity> cgi_folder_;
    std::vector<std::string> index_html_reported_;  // DOS paths
};

// A heading of the report. The order of KIND_TITLES is the order of the groups, with what keeps
// the server from starting at the top.
struct KindTitle {
    FindingKind kind;
    std::string_view title;
};

// Each FindingKind needs a row: report_text prints findings by going through these rows, so one of
// a kind without a title would be counted in the total but not shown.
constexpr std::array<KindTitle, 12> KIND_TITLES = {{
    {FindingKind::StartUp, "What stops zarvo at start"},
    {FindingKind::ConfigurationEntry, "Entries of zarvo.cfg that do not set what they say"},
    {FindingKind::EncodedName, "Names a browser sends encoded"},
    {FindingKind::RequestMark, "Names the request rules take for something else"},
    {FindingKind::ContentType, "Files sent with a type browsers refuse or misread"},
    {FindingKind::NotListed, "Pages the listings leave out"},
    {FindingKind::DefaultDocument, "Default documents and listings"},
    {FindingKind::ListingUnwritable, "Folders zarvo cannot write a listing into"},
    {FindingKind::LargeFile, "Files of 4 GiB or more"},
    {FindingKind::LinkOutside, "Links that leave the web root"},
    {FindingKind::Unservable, "Files zarvo cannot serve"},
    {FindingKind::CgiProgram, "CGI programs"},
}};

}  // namespace

// Applies zarvo.cfg to the global settings and leaves the values there after the return. The walk
// is skipped when the configuration or the web root would end the server at start, since no page
// would be served then.
SiteReport check_site() {
    SiteReport site;
    Report report(site);
    if (check_configuration(report)) {
        SiteWalk(report).walk();
    }
    return site;
}

std::string report_text(const SiteReport& report) {
    std::string text = "Settings, as zarvo reads them:\n";
    for (const std::string& line : report.settings) {
        text += "  " + line + "\n";
    }
    for (const KindTitle& group : KIND_TITLES) {
        // Counted before anything is printed, because the heading carries the number and a group
        // without findings gets no heading.
        const auto count = std::count_if(report.findings.begin(), report.findings.end(),
                                         [&](const Finding& f) { return f.kind == group.kind; });
        if (count == 0) {
            continue;
        }
        text += "\n" + std::string(group.title) + " (" + std::to_string(count) + "):\n";
        // Goes through the list in its own order, so the findings of a group stay in the order of
        // the file or of the walk.
        for (const Finding& finding : report.findings) {
            if (finding.kind == group.kind) {
                text += "  " + finding.text + "\n";
            }
        }
    }
    const size_t total = report.findings.size();
    text += "\n";
    text += total == 0 ? std::string("No findings: every file is served as it is named.\n")
                       : std::to_string(total) + (total == 1 ? " finding" : " findings") +
                             " (zarvo --check exits 1).\n";
    return text;
}

// Encodes byte by byte as a browser does for a path: "a b" becomes "a%20b", "é" in UTF-8 becomes
// "%C3%A9". "%" is encoded as well, so a file really named "a%20b" is asked for as "a%2520b". A
// result equal to the name means that the request carries it unchanged, which reach() and
// plain_name() test for.
std::string browser_encoded(std::string_view name) {
    constexpr std::string_view ENCODED = " \"#%<>?`{}";
    constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || contains(ENCODED, std::string_view(&c, 1))) {
            encoded += '%';
            // The upper four bits give the first digit: a blank is 0x20, so "2" and then "0".
            encoded += HEX[byte >> 4];
            encoded += HEX[byte & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

// Makes text fit to print: the result holds no control characters and is valid UTF-8, with any
// other byte written as \xNN. A backslash is not doubled, so the result is for reading and cannot
// be turned back reliably.
std::string shown_text(std::string_view text) {
    constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string shown;
    const auto escape = [&](unsigned char byte) {
        shown += "\\x";
        shown += HEX[byte >> 4];
        shown += HEX[byte & 0x0F];
    };
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) {
                escape(byte);
            } else {
                shown += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        // A whole UTF-8 sequence of a printable character stays; anything else is escaped.
        const size_t length = byte >= 0xF0 && byte < 0xF5   ? 4
                              : byte >= 0xE0 && byte < 0xF0 ? 3
                              : byte >= 0xC2 && byte < 0xE0 ? 2
                                                            : 0;
        // A length of 0 stands for a byte that cannot start a character, and a sequence cut off by
        // the end of the text is refused before its bytes are read.
        bool valid = length != 0 && i + length <= text.size();
        // Takes the payload bits of the first byte; the loop adds six from each further one. For
        // E2 82 AC that is 0x2, then 0x82, then 0x20AC, the euro sign.
        uint32_t code_point = length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code_point = (code_point << 6) | (next & 0x3F);
        }
        // The smallest value that needs this length. E0 80 80 would decode to 0, below 0x800, and
        // is escaped because a character must use its shortest form.
        const uint32_t lowest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        // Also refuses values above Unicode's range, the surrogates, and the control characters
        // 0x80 to 0x9F: C2 85 is well formed but decodes to 0x85, so it is escaped.
        valid = valid && code_point >= lowest && code_point <= 0x10FFFF &&
                !(code_point >= 0xD800 && code_point <= 0xDFFF) &&
                !(code_point >= 0x80 && code_point < 0xA0);
        if (valid) {
            shown.append(text.substr(i, length));
            i += length;
        } else {
            // Escapes one byte and tries again at the next, so an intact character right behind a
            // broken one is still shown as it is.
            escape(byte);
            ++i;
        }
    }
    return shown;
}
