// A tiny program for the second-user test: it watches a folder for a file of a given name and
// tries to open it for reading all the time, as a local user after the file's content would: in
// a tight loop, and at once whenever the folder tells the name has appeared. Every handle it gets
// on a new file is kept; when its standard input ends it reads each of them from the start and
// prints one line: how often the name appeared, how many opens it tried, how many handles it got,
// how many bytes it read through them and how many of them showed the secret. Says "ready" on
// standard error once it watches.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Tally {
    long appeared = 0;
    long tried = 0;
    std::vector<int> handles;
    ino_t last_inode = 0;
};

// One open; a handle on a file already held is let go.
void try_open(const std::string& path, Tally& tally) {
    ++tally.tried;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_ino != tally.last_inode) {
        tally.last_inode = status.st_ino;
        tally.handles.push_back(fd);
        return;
    }
    ::close(fd);
}

// The names that appeared since the last look, each tried at once.
void take_events(int watch, std::string_view name, const std::string& path, Tally& tally) {
    alignas(inotify_event) std::array<char, 64 * 1024> events{};
    for (;;) {
        const ssize_t got = ::read(watch, events.data(), events.size());
        if (got <= 0) {
            return;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
            if (event->len > 0 && name == event->name) {
                ++tally.appeared;
                try_open(path, tally);
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// True once standard input has ended.
bool input_ended() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 0) <= 0) {
        return false;
    }
    std::array<char, 256> bytes{};
    return ::read(STDIN_FILENO, bytes.data(), bytes.size()) <= 0;
}

std::string read_all(int fd) {
    std::string text;
    std::array<char, 4096> buffer{};
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
        if (got <= 0) {
            return text;
        }
        text.append(buffer.data(), static_cast<size_t>(got));
        at += got;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: dyndns_rewrite_watcher FOLDER NAME SECRET\n", stderr);
        return 2;
    }
    const std::string folder = argv[1];
    const std::string_view name = argv[2];
    const std::string_view secret = argv[3];
    const std::string path = folder + "/" + std::string(name);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        std::perror("inotify");
        return 2;
    }
    std::fputs("ready\n", stderr);
    std::fflush(stderr);
    Tally tally;
    for (long pass = 0;; ++pass) {
        try_open(path, tally);
        take_events(watch, name, path, tally);
        if (pass % 1024 == 0 && input_ended()) {
            break;
        }
    }
    take_events(watch, name, path, tally);
    long bytes = 0;
    long secrets = 0;
    for (const int fd : tally.handles) {
        const std::string text = read_all(fd);
        bytes += static_cast<long>(text.size());
        secrets += text.find(secret) != std::string::npos ? 1 : 0;
        ::close(fd);
    }
    std::printf("appeared=%ld tried=%ld opened=%zu bytes=%ld secret=%ld\n", tally.appeared,
                tally.tried, tally.handles.size(), bytes, secrets);
    return 0;
}
