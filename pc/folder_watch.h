#pragma once
// Changes to host folders as the host itself reports them, so that an answer found in a folder
// can be kept until the folder changes without a look at the folder each time.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pc/owned_descriptor.h"

namespace pc::dos::detail {

// What counts as a change of a watched folder: a name in it made, removed or renamed; the rights,
// owner or link count of the folder or of anything in it changed; the folder itself removed or
// moved; and any mount made or taken away anywhere. What a file holds is no change: a descriptor
// open on the file reads what it holds now.
//
// A folder is watched only on a file system the host keeps itself; one that a network or a
// user-space program serves can change without the host being told.
class FolderWatch {
  public:
    // One look at the host's reports, from the current folder named (relative folders are
    // watched from it). Within a round nothing watched has changed; a look that finds a change,
    // that the host dropped reports or that the current folder has another name begins a new
    // round with no folder watched. Round 0: the host gives no watch, and nothing may be kept on
    // one. (Another folder reached by the same name is no other folder to the round: the folder
    // that had the name has moved or gone, a change of a folder watched from the round's first
    // answer on.)
    struct Look {
        uint64_t round = 0;
        uint64_t number = 0;  // counts every look
    };
    Look look(std::string_view current_folder_name);
    // The round the last look is in.
    uint64_t round() const { return round_; }

    // True when the folder has been watched in the look's round since before that look, so that
    // whatever the look's caller found in it has not changed unless a later look says so. Else
    // false, and the folder is watched from now on where the host allows.
    bool watched_before(const std::filesystem::path& folder, const Look& look);

    // Drops every watch; the next look begins a new round.
    void reset();

  private:
    bool begin_round();

    OwnedDescriptor reports_;  // the host's change reports
    OwnedDescriptor mounts_;   // the mount table, which reads ready when it changes
    std::string current_folder_;
    uint64_t round_ = 0;
    uint64_t looks_ = 0;
    uint64_t retry_at_look_ = 0;  // where the host gave no watch
    struct Watched {
        std::string folder;
        uint64_t since_look;  // the look it was watched after; never, where it cannot be
    };
    std::vector<Watched> watched_;
};

FolderWatch& folder_watch();

}  // namespace pc::dos::detail
