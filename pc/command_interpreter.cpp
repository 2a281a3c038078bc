// The built-in command interpreter. A program is started with posix_spawn of the host path
// it was found at, so the host's kernel runs it (an ELF binary, or a script through its "#!"
// line) and no host shell ever reads the command line: ";", "|", "&", "$(...)" and backquotes
// reach the program as the literal arguments they are.

#include "pc/command_interpreter.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

#include "pc/console.h"
#include "pc/dos_environment.h"
#include "pc/dos_files.h"
#include "pc/dos_internal.h"
#include "pc/machine.h"
#include "pc/machine_parts.h"
#include "pc/owned_descriptor.h"
#include "pc/program.h"
#include "pc/screen.h"
#include "pc/text_case.h"

namespace fs = std::filesystem;

namespace pc::dos {

namespace {

constexpr std::array<std::string_view, 4> PROGRAM_SUFFIXES = {"", ".COM", ".EXE", ".BAT"};

// A child asked to end at a break (SIGTERM) is killed when it has not ended after this long.
constexpr std::chrono::seconds CHILD_END_GRACE{2};
// How often the wait looks at the child when the host gives no descriptor for its end, and how
// long one wait on that descriptor lasts at most.
constexpr std::chrono::milliseconds CHILD_LOOK_INTERVAL{50};
constexpr std::chrono::seconds CHILD_WAIT_SLICE{1};

constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
constexpr bool ends_word(char c) {
    return is_blank(c) || c == '<' || c == '>';
}

bool has_drive(std::string_view text) {
    const char letter = detail::ascii_upper(text.empty() ? '\0' : text[0]);
    return text.size() >= 2 && text[1] == ':' && letter >= 'A' && letter <= 'Z';
}

// Where a built-in's messages go: the redirected output, else DOS standard output.
class MessageSink {
  public:
    explicit MessageSink(const OwnedDescriptor& output) : output_(output) {}
    void line(std::string_view text) const {
        std::string line(text);
        line += "\r\n";
        if (output_.valid()) {
            [[maybe_unused]] const ssize_t ignored =
                ::write(output_.get(), line.data(), line.size());
        } else {
            write_standard_output(line);
        }
    }

  private:
    const OwnedDescriptor& output_;
};

void print_line(std::string_view text) {
    std::string line(text);
    line += "\r\n";
    write_standard_output(line);
}

// The entries of PATH. Host lists are ":"-separated and DOS lists ";"-separated; an entry
// that begins with a drive ("C:\BIN") is a DOS one and runs to the next ";".
std::vector<std::string_view> path_entries(std::string_view path) {
    std::vector<std::string_view> entries;
    auto split = [](std::string_view text, char separator, auto&& take) {
        while (!text.empty()) {
            const auto end = text.find(separator);
            take(text.substr(0, end));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
    };
    split(path, ';', [&](std::string_view piece) {
        if (has_drive(piece)) {
            entries.push_back(piece);
            return;
        }
        split(piece, ':', [&](std::string_view entry) {
            if (!entry.empty()) {
                entries.push_back(entry);
            }
        });
    });
    return entries;
}

// The executable regular file that name (or name with a program suffix) matches in folder.
std::optional<fs::path> program_in(const fs::path& folder, std::string_view name) {
    for (const std::string_view suffix : PROGRAM_SUFFIXES) {
        const std::string candidate = std::string(name) + std::string(suffix);
        if (candidate == "." || candidate == "..") {
            continue;
        }
        const auto found = detail::match_in_folder(folder, candidate);
        if (!found) {
            continue;
        }
        // A relative path keeps its "./", so it can never be taken as a name to search for.
        fs::path program = (folder.empty() ? fs::path(".") : folder) / *found;
        struct stat status {};
        if (::stat(program.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(program.c_str(), X_OK) == 0) {
            return program;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> find_program(std::string_view program) {
    if (program.find_first_of("*?") != std::string_view::npos) {
        return std::nullopt;
    }
    const auto [directory_part, name] = detail::split_directory(program);
    if (name.empty()) {
        return std::nullopt;
    }
    if (!directory_part.empty()) {
        const auto folder = detail::host_directory(directory_part);
        return folder ? program_in(*folder, name) : std::nullopt;
    }
    if (auto here = program_in(fs::path("."), name)) {
        return here;
    }
    const std::string path = get_environment("PATH").value_or("");
    for (const std::string_view entry : path_entries(path)) {
        if (const auto folder = host_path(entry)) {
            if (auto found = program_in(*folder, name)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

// While a child runs the terminal is the child's, as the shell had it: the full-screen renderer
// lets go and the keyboard's raw mode comes off; both are taken again afterwards, the screen
// drawn whole.
class TerminalLentToChild {
  public:
    TerminalLentToChild() {
        screen_suspend();
        boot::lend_terminal();
    }
    ~TerminalLentToChild() {
        boot::take_terminal_back();
        screen_resume();
    }
    TerminalLentToChild(const TerminalLentToChild&) = delete;
    TerminalLentToChild& operator=(const TerminalLentToChild&) = delete;
};

struct ChildEnd {
    int wait_status = 0;
    bool time_limit_reached = false;  // killed, with its group, at the program time limit
};

// Signals the child's process group: the child and whatever it started and left in its group.
void signal_child_group(pid_t child, int signal_number) {
    ::kill(-child, signal_number);
}

// Waits for the child to end and reaps it; empty when it cannot be waited for. A break asks the
// child's group to end (SIGTERM) and, after a grace period, kills it, so that the program can
// end; the caller's check_break does that. At the time limit (none when zero) the group is
// killed.
std::optional<ChildEnd> wait_for_child(pid_t child, std::chrono::milliseconds time_limit) {
    using Clock = std::chrono::steady_clock;
    // Readable once the child has ended; without it the wait looks at the child now and then.
    const OwnedDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    const bool limited = time_limit > std::chrono::milliseconds::zero();
    const Clock::time_point limit_at = Clock::now() + time_limit;
    ChildEnd end;
    bool asked_to_end = false;
    bool killed = false;
    Clock::time_point kill_at{};
    for (;;) {
        const pid_t reaped = ::waitpid(child, &end.wait_status, WNOHANG);
        if (reaped == child) {
            return end;
        }
        if (reaped < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (!killed && limited && Clock::now() >= limit_at) {
            signal_child_group(child, SIGKILL);
            killed = true;
            end.time_limit_reached = true;
        }
        if (!asked_to_end && boot::break_ends_program()) {
            signal_child_group(child, SIGTERM);
            asked_to_end = true;
            kill_at = Clock::now() + CHILD_END_GRACE;
        }
        std::chrono::nanoseconds limit =
            ended.valid() ? std::chrono::nanoseconds(CHILD_WAIT_SLICE) : CHILD_LOOK_INTERVAL;
        if (asked_to_end && !killed) {
            const auto left = kill_at - Clock::now();
            if (left <= Clock::duration::zero()) {
                signal_child_group(child, SIGKILL);
                killed = true;
            } else {
                limit = std::min<std::chrono::nanoseconds>(limit, left);
            }
        }
        if (limited && !killed) {
            limit = std::min<std::chrono::nanoseconds>(
                limit, std::max<Clock::duration>(limit_at - Clock::now(), Clock::duration::zero()));
        }
        boot::wait_for_descriptor_or_wake(ended.get(), limit);
    }
}

class SpawnActions {
  public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

// Starts the program with the DOS environment and the redirected streams, and waits for it.
std::optional<int> spawn_and_wait(const fs::path& program, const CommandLine& line,
                                  const OwnedDescriptor& input, const OwnedDescriptor& output) {
    SpawnActions actions;
    if (input.valid()) {
        posix_spawn_file_actions_adddup2(actions.get(), input.get(), STDIN_FILENO);
    }
    if (output.valid()) {
        posix_spawn_file_actions_adddup2(actions.get(), output.get(), STDOUT_FILENO);
    }
    // Nothing of the PC's own (its driver's sockets, its files) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

    // The PC's signal handlers and its timer thread's mask are not the child's.
    SpawnAttributes attributes;
    sigset_t all_signals;
    sigset_t no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
    posix_spawnattr_setsigmask(attributes.get(), &no_signals);
    // A group of its own, so that the child and what it starts can be ended together.
    posix_spawnattr_setpgroup(attributes.get(), 0);
    posix_spawnattr_setflags(
        attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> arguments = line.words;
    arguments.front() = program.string();
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = environment_strings();
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    check_break();
    std::fflush(nullptr);  // what the PC wrote comes before what the child writes
    std::optional<ChildEnd> end;
    {
        const TerminalLentToChild terminal;
        pid_t child = 0;
        if (posix_spawn(&child, program.c_str(), actions.get(), attributes.get(), argv.data(),
                        envp.data()) != 0) {
            return std::nullopt;
        }
        end = wait_for_child(child, boot_options().program_time_limit);
    }
    // A break that came while the child ran ends the program now.
    check_break();
    if (!end) {
        return std::nullopt;
    }
    if (end->time_limit_reached) {
        return PROGRAM_TIME_LIMIT_REACHED;
    }
    if (WIFSIGNALED(end->wait_status)) {
        return 128 + WTERMSIG(end->wait_status);
    }
    return WEXITSTATUS(end->wait_status);
}

bool is_rename(std::string_view word) {
    return equal_ignoring_case(word, "ren") || equal_ignoring_case(word, "rename");
}

// REN A B: A is a DOS path of an existing file, B the new name in A's folder.
int rename_file(const CommandLine& line, const MessageSink& messages) {
    if (line.words.size() < 3) {
        messages.line(PARAMETER_MISSING);
        return 1;
    }
    if (line.words.size() > 3) {
        messages.line(std::string(TOO_MANY_PARAMETERS) + " - " + line.words[3]);
        return 1;
    }
    const std::string& target = line.words[2];
    if (target.find_first_of("\\/:*?") != std::string::npos || target == "." || target == "..") {
        messages.line(INVALID_PARAMETER);
        return 1;
    }
    const auto source = line.words[1].find_first_of("*?") == std::string::npos
                            ? host_path(line.words[1])
                            : std::nullopt;
    struct stat status {};
    if (!source || ::lstat(source->c_str(), &status) != 0 || S_ISDIR(status.st_mode)) {
        messages.line(RENAME_FAILED);
        return 1;
    }
    const fs::path folder = source->parent_path();
    // The new name may differ from the old one in case only; any other match is a duplicate.
    const auto existing = detail::match_in_folder(folder, target);
    if (existing && *existing != source->filename().string()) {
        messages.line(RENAME_FAILED);
        return 1;
    }
    std::error_code error;
    fs::rename(*source, folder / target, error);
    if (error) {
        messages.line(RENAME_FAILED);
        return 1;
    }
    return 0;
}

// The redirection files, opened by the interpreter as DOS opens them. Empty on failure,
// after its message.
struct Redirections {
    OwnedDescriptor input;
    OwnedDescriptor output;
};

std::optional<Redirections> open_redirections(const CommandLine& line) {
    Redirections streams;
    if (line.input) {
        const auto path = host_path(*line.input);
        if (path) {
            streams.input = detail::open_host_file(*path, OpenMode::Read);
        }
        if (!streams.input.valid()) {
            print_line(FILE_NOT_FOUND);
            return std::nullopt;
        }
    }
    if (line.output) {
        const auto path = host_path(*line.output);
        if (path) {
            streams.output = detail::open_host_file(
                *path, line.append_output ? OpenMode::Append : OpenMode::Write);
        }
        if (!streams.output.valid()) {
            print_line(FILE_CREATION_ERROR);
            return std::nullopt;
        }
    }
    return streams;
}

}  // namespace

std::optional<CommandLine> parse_command_line(std::string_view command_line) {
    const bool control_byte = std::any_of(command_line.begin(), command_line.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 && c != '\t';
    });
    if (control_byte) {
        return std::nullopt;
    }
    CommandLine parsed;
    size_t i = 0;
    auto take_word = [&] {
        const size_t start = i;
        while (i < command_line.size() && !ends_word(command_line[i])) {
            ++i;
        }
        return std::string(command_line.substr(start, i - start));
    };
    while (i < command_line.size()) {
        const char c = command_line[i];
        if (is_blank(c)) {
            ++i;
            continue;
        }
        if (c != '<' && c != '>') {
            parsed.words.push_back(take_word());
            continue;
        }
        const bool append = c == '>' && i + 1 < command_line.size() && command_line[i + 1] == '>';
        i += append ? 2 : 1;
        while (i < command_line.size() && is_blank(command_line[i])) {
            ++i;
        }
        std::string file = take_word();
        if (file.empty()) {
            return std::nullopt;
        }
        if (c == '<') {
            parsed.input = std::move(file);
        } else {
            parsed.output = std::move(file);
            parsed.append_output = append;
        }
    }
    return parsed;
}

int run_command_line(std::string_view command_line) {
    const auto line = parse_command_line(command_line);
    if (!line || line->words.empty()) {
        return -1;
    }
    const std::string& program_word = line->words.front();
    if (is_rename(program_word)) {
        const auto streams = open_redirections(*line);
        if (!streams) {
            return -1;
        }
        return rename_file(*line, MessageSink(streams->output));
    }
    const auto program = find_program(program_word);
    if (!program) {
        print_line(BAD_COMMAND);
        return -1;
    }
    const auto streams = open_redirections(*line);
    if (!streams) {
        return -1;
    }
    const auto code = spawn_and_wait(*program, *line, streams->input, streams->output);
    if (!code) {
        print_line(BAD_COMMAND);
        return -1;
    }
    return *code;
}

}  // namespace pc::dos
