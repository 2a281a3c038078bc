#include "pc/folder_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <limits>

namespace pc::dos::detail {

namespace {

constexpr uint32_t CHANGES =
    IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;
// A server's web root and the folders on its way are a handful; past this nothing more is kept.
constexpr size_t MOST_WATCHED = 64;
constexpr uint64_t NEVER = std::numeric_limits<uint64_t>::max();
constexpr uint64_t LOOKS_BEFORE_A_RETRY = 1000;

// File systems whose every change passes through this host's kernel (an overlay's layers are not
// changed underneath it while it is mounted).
bool kept_by_the_host(const std::filesystem::path& folder) {
    struct statfs about {};
    if (::statfs(folder.c_str(), &about) != 0) {
        return false;
    }
    constexpr decltype(about.f_type) ZFS_MAGIC = 0x2fc12fc1;  // not in the kernel's list
    constexpr std::array<decltype(about.f_type), 8> LOCAL = {
        EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC,  BTRFS_SUPER_MAGIC,     TMPFS_MAGIC,
        RAMFS_MAGIC,      F2FS_SUPER_MAGIC, OVERLAYFS_SUPER_MAGIC, ZFS_MAGIC};
    return std::find(LOCAL.begin(), LOCAL.end(), about.f_type) != LOCAL.end();
}

}  // namespace

bool FolderWatch::begin_round() {
    watched_.clear();
    ++round_;  // never one again, so nothing kept in an earlier round is taken for this one
    reports_.reset();
    if (looks_ < retry_at_look_) {
        return false;
    }
    reports_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!mounts_.valid()) {
        mounts_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    }
    if (!reports_.valid() || !mounts_.valid()) {
        // Out of watches, say: asked again only now and then, not for every look.
        reports_.reset();
        retry_at_look_ = looks_ + LOOKS_BEFORE_A_RETRY;
        return false;
    }
    return true;
}

FolderWatch::Look FolderWatch::look(std::string_view current_folder_name) {
    ++looks_;
    if (!reports_.valid() || current_folder_name != current_folder_) {
        current_folder_ = current_folder_name;
        return {begin_round() ? round_ : 0, looks_};
    }
    // The mount table reads ready once for each change since the last look at it; a report of
    // any kind (an overflow of the host's queue too) is a change.
    std::array<pollfd, 2> ready = {pollfd{reports_.get(), POLLIN, 0},
                                   pollfd{mounts_.get(), POLLPRI, 0}};
    if (::poll(ready.data(), ready.size(), 0) != 0) {
        return {begin_round() ? round_ : 0, looks_};
    }
    return {round_, looks_};
}

bool FolderWatch::watched_before(const std::filesystem::path& folder, const Look& look) {
    if (look.round == 0 || look.round != round_) {
        return false;
    }
    const auto watched = std::find_if(watched_.begin(), watched_.end(),
                                      [&](const Watched& entry) { return entry.folder == folder; });
    if (watched != watched_.end()) {
        return watched->since_look < look.number;
    }
    if (watched_.size() >= MOST_WATCHED) {
        return false;
    }
    const bool watches =
        kept_by_the_host(folder) && ::inotify_add_watch(reports_.get(), folder.c_str(),
                                                        CHANGES | IN_ONLYDIR | IN_DONT_FOLLOW) >= 0;
    watched_.push_back({folder.native(), watches ? looks_ : NEVER});
    return false;
}

void FolderWatch::reset() {
    current_folder_.clear();
    retry_at_look_ = 0;
    watched_.clear();
    reports_.reset();
    mounts_.reset();
}

FolderWatch& folder_watch() {
    static FolderWatch watch;
    return watch;
}

}  // namespace pc::dos::detail
