#pragma once
// DOS file services on host files. DOS paths (separators "\" or "/") map to host paths: relative
// to the current directory, absolute when they begin with a separator, a drive X: to the host
// folder in PC_DRIVE_X. Each component is matched without regard to case (an exact match
// first); a new file takes the name as written. A path holding a byte below 0x20 names no file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pc::dos {

// Directory entry attributes.
namespace attribute {
constexpr uint8_t READ_ONLY = 0x01;
constexpr uint8_t HIDDEN = 0x02;
constexpr uint8_t SYSTEM = 0x04;
constexpr uint8_t VOLUME = 0x08;
constexpr uint8_t DIRECTORY = 0x10;
constexpr uint8_t ARCHIVE = 0x20;
}  // namespace attribute

// The host path a DOS path names, resolving every existing component without regard to case
// (ASCII letters; the exact name first, then a folder where more follows, then byte order);
// components that do not exist are taken as written. "." and ".." are settled on the text, as
// DOS does, before any lookup; a ".." above a drive's root names nothing. Relative paths stay
// relative to the current directory. Empty when the path names nothing (empty, a control byte,
// an unmapped drive).
std::optional<std::filesystem::path> host_path(std::string_view dos_path);

// True when the path, with every symbolic link followed, names something inside the folder
// root names (or root itself). Both must exist. Looking the path up reads the names of no folder
// outside root (but of the folders on the way to it): in such a folder only the exact name is
// found.
bool path_stays_within(std::string_view dos_path, std::string_view dos_root);

// Which host file something is, every symbolic link followed: two names (links, hard links) of
// one file have the same identity.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what a DOS path names; empty when it names nothing.
std::optional<FileIdentity> file_identity(std::string_view dos_path);

// The identities of those of the paths that name something. An answer is kept while the folder
// holding the name is unchanged and the name is a plain file of that folder's device (or names
// nothing), so asking again costs one look at each folder.
std::vector<FileIdentity> file_identities(std::span<const std::string_view> dos_paths);

// One look at the current folder's record. The answers kept while it reads unchanged (file
// identities, the folder a file is opened within) can share one look taken just before them.
struct CurrentFolderLook {
    bool known = false;  // false: it could not be read, and nothing is taken from a kept answer
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t modified_seconds = 0;
    int64_t modified_nanoseconds = 0;
    int64_t changed_seconds = 0;
    int64_t changed_nanoseconds = 0;
    // The look at the host's change reports it was taken on (round 0: none): what open_file_within
    // keeps on it rests on that look.
    uint64_t watch_round = 0;
    uint64_t watch_look = 0;
};
// The record is read again only where the host reports a change of the current folder since it
// was read, or the current folder has another name; else the last one stands.
CurrentFolderLook look_at_current_folder();
// file_identities on a look taken just before.
std::vector<FileIdentity> file_identities(std::span<const std::string_view> dos_paths,
                                          const CurrentFolderLook& current);

// A file that an open creates is its owner's alone on the host (read and write for the owner,
// as the host's umask allows), since what a program writes holds its own or its clients' data
// and DOS knows no other users; a file that is there already keeps the rights it has.
enum class OpenMode {
    Read,
    Write,   // create or truncate
    Append,  // create when missing
    // Create or truncate, never through the final name: when that names a symbolic link (even
    // one whose target is missing) or anything but a plain file, nothing is opened or created.
    // For a program that writes a page of its own into a folder it serves.
    WriteNoFollow,
    // Create a new file: when anything is there under the name (a file, a link, a folder),
    // nothing is opened. The file is never one that another user made or can reach already.
    CreateNew,
};

using FileHandle = int;

// Files get the lowest free handle number from 5 up. Only plain files open: a directory, a pipe,
// a socket or a device is refused at once (an open never waits for the other end of a pipe).
// Empty when it cannot be opened.
std::optional<FileHandle> open_file(std::string_view dos_path, OpenMode mode);
// Bytes read; 0 at the end or on an error.
size_t read_file(FileHandle handle, std::span<std::byte> buffer);
bool write_file(FileHandle handle, std::span<const std::byte> data);
bool write_file(FileHandle handle, std::string_view data);
// Bytes written, as DOS's write tells them: fewer than given when the disk is full or the write
// fails part way.
size_t write_file_part(FileHandle handle, std::span<const std::byte> data);
size_t write_file_part(FileHandle handle, std::string_view data);
std::optional<uint32_t> file_size(FileHandle handle);
std::optional<FileIdentity> file_identity(FileHandle handle);
// True when the open file, with every symbolic link followed, lies inside the folder root names
// (which must exist). What the file is was settled when it was opened, so this looks up only the
// folder.
bool file_stays_within(FileHandle handle, std::string_view dos_root);
// Opens for reading the plain file a DOS path names, only when, with every symbolic link
// followed, it lies inside the folder root names and is none of the excluded files. What the path
// names is held and checked before it is opened, and the open goes through that hold, so the file
// opened is the file checked however the names change meanwhile. Looking the path up reads no
// folder's names outside root, as path_stays_within. Empty when it cannot be opened or may not be.
std::optional<FileHandle> open_file_within(std::string_view dos_path, std::string_view dos_root,
                                           std::span<const FileIdentity> excluded);
// The same, on a look at the current folder taken just before: where root is a relative path of
// plain names, each found by its exact name as a folder (no link) on the current folder's device,
// what root names is kept while the current folder and each folder on the way read unchanged, as
// file_identities keeps its answers. What lies below root is looked up afresh every time.
std::optional<FileHandle> open_file_within(std::string_view dos_path, std::string_view dos_root,
                                           std::span<const FileIdentity> excluded,
                                           const CurrentFolderLook& current);
void close_file(FileHandle handle);
void close_all_files();
bool delete_file(std::string_view dos_path);
// True when the DOS path, with every symbolic link followed, names a directory (as the file
// attributes service tells a directory). An empty path names the current directory.
bool is_directory(std::string_view dos_path);

// Commit file: everything written to the open file is on the disk when it returns true.
bool commit_file(FileHandle handle);
// The open file takes the access rights of the file a DOS path names, so that a file written to
// replace it is never readable by more than the one it replaces.
bool copy_access_rights(std::string_view model_dos_path, FileHandle handle);
// Puts the plain file source names in place of what target names, in one step: target never
// stops existing meanwhile, and after a failure both are as they were. The folder's change is
// on the disk when it returns true. Both must lie in one folder (as DOS renames do); target may
// differ from the existing name in case only.
bool replace_file(std::string_view source_dos_path, std::string_view target_dos_path);

// An open file, closed when it goes.
class File {
  public:
    File() = default;
    File(std::string_view dos_path, OpenMode mode);
    // open_file_within as a File.
    static File open_within(std::string_view dos_path, std::string_view dos_root,
                            std::span<const FileIdentity> excluded);
    static File open_within(std::string_view dos_path, std::string_view dos_root,
                            std::span<const FileIdentity> excluded,
                            const CurrentFolderLook& current);
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool is_open() const { return handle_.has_value(); }
    explicit operator bool() const { return is_open(); }
    std::optional<FileHandle> handle() const { return handle_; }
    size_t read(std::span<std::byte> buffer);
    bool write(std::string_view data);
    std::optional<uint32_t> size();
    std::optional<FileIdentity> identity() const;
    bool stays_within(std::string_view dos_root) const;
    void close();

  private:
    friend class HeldDirectory;
    std::optional<FileHandle> handle_;
};

// DOS wildcards, compared without regard to case: "*" any run of characters, "?" exactly one;
// a pattern ending in ".*" also matches the name without it, so "*.*" matches every name.
bool wildcard_match(std::string_view pattern, std::string_view name);

struct DirectoryEntry {
    std::string name;  // the host name as it is
    uint8_t attributes = 0;
    uint32_t size = 0;             // at most the largest 32-bit value, as DOS tells sizes
    bool beyond_dos_size = false;  // the host file holds more bytes than size can tell
};

// Find first / find next. Hidden entries (host names beginning with ".") and directories are left
// out unless their attribute is asked for; an entry with both needs both asked. No entry is a
// system entry. Pipes, sockets and devices (and links that lead nowhere) are never returned: they
// are no files a program can open. READ_ONLY marks a file the owner or this process may not
// write. Entries come in byte order of their names; "." and ".." are never returned.
class HeldDirectory;

class DirectorySearch {
  public:
    // pattern: a DOS path whose last component may hold wildcards ("C:\WEB\*.htm").
    bool find_first(std::string_view pattern, uint8_t attributes = 0);
    // The same in a held directory; name_pattern is a name that may hold wildcards ("*.htm").
    bool find_first(const HeldDirectory& directory, std::string_view name_pattern,
                    uint8_t attributes = 0);
    bool find_next();
    const DirectoryEntry& entry() const { return entries_[index_]; }

  private:
    std::vector<DirectoryEntry> entries_;
    size_t index_ = 0;
};

// A directory held open. What it is was settled when it was opened: a search of it and a file
// written into it reach that very directory, however the names that led there change meanwhile.
class HeldDirectory {
  public:
    HeldDirectory() = default;
    // Holds the directory a DOS path names (an empty path: the current directory), every
    // symbolic link followed, only when what is held lies inside the folder root names (or is
    // it). Looking the path up reads no folder's names outside root, as path_stays_within. Empty
    // when the path names no directory or one elsewhere.
    static HeldDirectory open_within(std::string_view dos_path, std::string_view dos_root);
    ~HeldDirectory();
    HeldDirectory(HeldDirectory&& other) noexcept;
    HeldDirectory& operator=(HeldDirectory&& other) noexcept;
    HeldDirectory(const HeldDirectory&) = delete;
    HeldDirectory& operator=(const HeldDirectory&) = delete;

    bool is_open() const { return fd_ >= 0; }
    explicit operator bool() const { return is_open(); }

    // Makes data the whole content of the file called name in the directory (matched without
    // regard to case; created when missing) and opens it for reading from its start. Only a plain
    // file with one name that this process may write is replaced, never through a symbolic link,
    // and never one of the excluded files (under another name). The content is written under a
    // hidden name of its own and put in place with one rename, so a reader that has the old file
    // open reads it whole and one that opens the name meanwhile gets the old file or the new one,
    // never a part. Only where no new file can be made beside it (a folder this process may not
    // create a file in, a disk without room for both) is the file rewritten where it stands. When
    // data cannot be written whole (a full disk, a read-only medium), no part of it stays, the file
    // that was under the name is gone (unless the medium is read-only) and nothing is opened. The
    // new file takes the rights of the file it replaces; a new one takes the host's default rights:
    // what goes into a served folder is a page for everyone.
    File write_whole_file(std::string_view name, std::string_view data,
                          std::span<const FileIdentity> excluded);
    // True when write_whole_file(name, ...) would write the file, as far as names and access
    // rights tell: decided without writing anything (a disk that fills up is seen only by the
    // write).
    bool may_write_whole_file(std::string_view name, std::span<const FileIdentity> excluded) const;

  private:
    friend class DirectorySearch;
    // The folder's entry that write_whole_file writes name as: a plain file or a name not there.
    std::optional<std::string> entry_to_write(std::string_view name) const;
    int fd_ = -1;
    std::filesystem::path host_path_;  // what it was opened by
};

}  // namespace pc::dos
