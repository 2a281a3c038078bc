/*
 * Cuts the data into entries in one forward pass: position_ never moves back, and ended_ stops the
 * reading at a Ctrl-Z. next_entry deals with leading blanks and quotes, and leaves unquoted text,
 * as well as the rest after a closing quote, to read_to_entry_end.
 */
#include "server/configuration_entries.h"

#include <array>
#include <cstddef>

namespace {

constexpr char BLANK = ' ';
constexpr char QUOTE = '"';
constexpr char COMMA = ',';
constexpr char CARRIAGE_RETURN = '\r';
constexpr char LINE_FEED = '\n';
constexpr char TAB = '\t';
constexpr char END_OF_DATA = '\x1A';  // Ctrl-Z

void keep(std::string& entry, char c) {
    if (c != LINE_FEED && c != TAB) {
        entry += c;
    }
}

}  // namespace

std::string EntryReader::next_entry() {
    std::string entry;
    while (position_ < data_.size() && data_[position_] == BLANK) {
        ++position_;
    }
    if (position_ < data_.size() && data_[position_] == QUOTE) {
        ++position_;
        // Commas and carriage returns do not end the entry in here, so "a,b" in quotes stays one
        // entry.
        while (position_ < data_.size() && data_[position_] != QUOTE) {
            if (data_[position_] == END_OF_DATA) {
                ended_ = true;
                return entry;
            }
            keep(entry, data_[position_++]);
        }
        ++position_;  // the closing quote
        // What follows the closing quote up to the entry's end is not part of it.
        std::string ignored;
        // Takes the separator too. Otherwise the comma after a quoted entry would come back as an
        // empty entry on the next call.
        read_to_entry_end(ignored);
        return entry;
    }
    read_to_entry_end(entry);
    return entry;
}

void EntryReader::read_to_entry_end(std::string& entry) {
    while (position_ < data_.size()) {
        const char c = data_[position_++];
        if (c == END_OF_DATA) {
            ended_ = true;
            return;
        }
        if (c == COMMA) {
            return;
        }
        if (c == CARRIAGE_RETURN) {
            // A line feed left here would start the next entry and hide an opening quote behind
            // it.
            if (position_ < data_.size() && data_[position_] == LINE_FEED) {
                ++position_;
            }
            return;
        }
        keep(entry, c);
    }
}

std::string read_whole_file(pc::dos::File& file) {
    std::string data;
    std::array<std::byte, 4096> block{};
    while (const size_t count = file.read(block)) {
        // Only the bytes just read are added, as the block may still hold older ones behind them.
        data.append(reinterpret_cast<const char*>(block.data()), count);
    }
    return data;
}
