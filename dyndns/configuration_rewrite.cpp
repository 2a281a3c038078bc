#include "dyndns/configuration_rewrite.h"

#include "pc/dos_files.h"
#include "server/configuration.h"
#include "server/configuration_entries.h"
#include "server/text_constants.h"

namespace dyndns {

namespace {

constexpr std::string_view MYDOMAIN_KEY = "mydomain";
constexpr std::string_view USERPW_KEY = "userpw";
constexpr char QUOTE = '"';
constexpr char TAB = '\t';

bool contains(std::string_view entry, std::string_view key) {
    return entry.find(key) != std::string_view::npos;
}

bool is_comment(std::string_view entry) {
    return !entry.empty() && entry.front() == ENTRY_COMMENT_MARK;
}

std::string value_of(std::string_view entry) {
    const size_t equals = entry.find('=');
    return std::string(equals == std::string_view::npos ? entry : entry.substr(equals + 1));
}

// The entry sets dynip when read: mydomain and userpw are looked for before it. A comment that
// mentions it is the place where the address was noted by hand and takes the new one.
bool is_dynip_entry(std::string_view entry) {
    if (!contains(entry, DYNIP_KEY)) {
        return false;
    }
    return is_comment(entry) || (!contains(entry, MYDOMAIN_KEY) && !contains(entry, USERPW_KEY));
}

// One line of the new file that reads back as the entry.
std::string line_for(std::string_view entry) {
    // An entry that holds a quote was read without quotes, so it holds no comma or line end.
    const bool holds_quote = entry.find(QUOTE) != std::string_view::npos;
    const bool leading_blank = !entry.empty() && entry.front() == ' ';
    const bool needs_quotes =
        !holds_quote && (entry.find_first_of(",\r") != std::string_view::npos || leading_blank);
    std::string line;
    if (needs_quotes) {
        line += QUOTE;
        line += entry;
        line += QUOTE;
    } else if (leading_blank || entry.starts_with(QUOTE)) {
        // A tab before it, which the reader drops, keeps the blank and keeps the quote from
        // being read as the start of a quoted entry.
        line += TAB;
        line += entry;
    } else {
        line += entry;
    }
    line += LINE_END;
    return line;
}

std::string read_configuration_text(bool& read) {
    pc::dos::File file(CONFIG_FILE_NAME, pc::dos::OpenMode::Read);
    read = file.is_open();
    return read ? read_whole_file(file) : std::string{};
}

bool write_new_file(std::string_view text) {
    // Whatever an earlier run left under the new name goes first (a link there is removed, never
    // followed), and the file is created new: one that is there all the same, which someone may
    // hold open already, is never written into. It is its owner's alone until it is whole; the
    // old file's rights come last, just before it takes the old file's place.
    pc::dos::delete_file(NEW_CONFIG_FILE_NAME);
    pc::dos::File file(NEW_CONFIG_FILE_NAME, pc::dos::OpenMode::CreateNew);
    return file && file.write(text) &&
           pc::dos::copy_access_rights(CONFIG_FILE_NAME, *file.handle()) &&
           pc::dos::commit_file(*file.handle());
}

}  // namespace

DynamicDnsEntries read_dynamic_dns_entries(std::string_view data) {
    DynamicDnsEntries entries;
    EntryReader reader(data);
    while (reader.has_data()) {
        const std::string entry = reader.next_entry();
        if (is_comment(entry)) {
            continue;
        }
        if (contains(entry, MYDOMAIN_KEY)) {
            entries.mydomain = value_of(entry);
        } else if (contains(entry, USERPW_KEY)) {
            entries.userpw = value_of(entry);
        } else if (contains(entry, DYNIP_KEY)) {
            entries.dynip = value_of(entry);
        }
    }
    return entries;
}

std::string rewritten_configuration(std::string_view data, std::string_view registered_address) {
    std::string text;
    EntryReader reader(data);
    while (reader.has_data()) {
        const std::string entry = reader.next_entry();
        if (is_dynip_entry(entry)) {
            text += line_for(std::string(DYNIP_KEY) + "=" + std::string(registered_address));
        } else {
            text += line_for(entry);
        }
    }
    return text;
}

bool rewrite_configuration_file(std::string_view registered_address) {
    bool read = false;
    const std::string data = read_configuration_text(read);
    if (read && write_new_file(rewritten_configuration(data, registered_address)) &&
        pc::dos::replace_file(NEW_CONFIG_FILE_NAME, CONFIG_FILE_NAME)) {
        return true;
    }
    pc::dos::delete_file(NEW_CONFIG_FILE_NAME);
    return false;
}

}  // namespace dyndns
