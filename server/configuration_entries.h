#pragma once
// The entries of "zarvo.cfg": the file is read as a stream of entries rather than lines, by the
// configuration reader at start-up and by the dynamic-DNS client when it rewrites the file.

#include <string>
#include <string_view>

#include "pc/dos_files.h"

constexpr char ENTRY_COMMENT_MARK = ';';

// An entry ends at a comma or a carriage return (with the line feed after it); its leading
// blanks are skipped, line feeds and tabs in it dropped; a quoted entry runs to the closing quote
// and loses its quotes; Ctrl-Z ends the data.
class EntryReader {
  public:
    explicit EntryReader(std::string_view data) : data_(data) {}

    bool has_data() const { return position_ < data_.size() && !ended_; }
    // Where the next entry's text begins (its leading blanks included), or how far the data was
    // read; a Ctrl-Z that ended the data lies just before it.
    size_t position() const { return position_; }
    // True once a Ctrl-Z has ended the data.
    bool ended_at_end_mark() const { return ended_; }
    std::string next_entry();

  private:
    void read_to_entry_end(std::string& entry);

    std::string_view data_;
    size_t position_ = 0;
    bool ended_ = false;
};

// Everything the open file holds from where it stands.
std::string read_whole_file(pc::dos::File& file);
