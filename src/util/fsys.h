#pragma once
// The one place that talks to the operating system about names and whole
// files: renames that never replace, names found whatever their case, and
// files replaced atomically. Byte-range locks and shared opens of the message
// bases live in msgbase/core_shfile.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fd.h"

namespace quilt::fsys {

// A new file that appears under its final name only through commit(): it is
// written to a temporary name in the same directory, flushed to disk and
// renamed over whatever had the final name. Without a commit, or when the
// commit fails, the temporary file is removed and the old file stays.
class TAtomicFile {
public:
    explicit TAtomicFile(std::string final_path) : final_(std::move(final_path)) {}
    ~TAtomicFile() { discard(); }
    TAtomicFile(const TAtomicFile&) = delete;
    TAtomicFile& operator=(const TAtomicFile&) = delete;

    // Creates the temporary file with the permission bits `mode` (less the
    // umask); false when that is impossible.
    [[nodiscard]] bool open(mode_t mode = 0666);
    std::FILE* file() const { return file_; }
    // The name the file is written under until commit(); empty when not open.
    std::string temp_path() const { return file_ != nullptr ? temp_ : std::string(); }
    // Hands what was written so far to the temporary file, so that it can be
    // read by temp_path() before the commit; false on a write error.
    [[nodiscard]] bool flush();
    // Sets the permission bits exactly (no umask).
    [[nodiscard]] bool set_mode(mode_t mode);
    // Flushes, closes and renames the file into place; false (and the
    // temporary file removed) when any of that fails.
    [[nodiscard]] bool commit();
    void discard();

private:
    std::string final_;
    std::string temp_;
    std::FILE* file_ = nullptr;
};

// Renames from -> to, failing (EEXIST) rather than replacing an existing
// target. Returns 0 or the errno of the failure.
int rename_noreplace(std::string_view from, std::string_view to);

// The path of an existing entry that names `path` when compared without
// regard to case in its last component: the exact name first, then the first
// case-blind match in the directory. Empty when there is none.
std::string find_nocase(std::string_view path);

// Writes `data` to `path` through a temporary file in the same directory,
// flushed to disk and renamed over the old file, whose permission bits are
// kept. A failure leaves the old file untouched. True on success.
bool write_file_atomic(std::string_view path, std::string_view data);

// Reads a whole file; false when it cannot be opened or read.
bool read_file(std::string_view path, std::string& out);

bool is_directory(std::string_view path);

// Splits a path into directory (with its final "/"), name and extension (from
// the last "." of the part after the directory, with the dot).
struct PathParts {
    std::string dir, name, ext;
};
PathParts split_path(std::string_view path);

}  // namespace quilt::fsys

namespace quilt::fsys {

// Moves `from` to `to`, replacing an existing `to` in one step, so that at
// every moment the file is whole under one of the two names and the old
// `to` stays until the new one is complete. Across file systems the data is
// copied to a temporary name beside `to`, flushed, renamed over `to`, and
// only then is `from` deleted. Returns 0 or the errno of the failure; on
// failure `from` is still in place. When `from` is only another name of `to`
// (a hard link, or a symbolic link to it), that name is removed and `to`
// stays as it was.
//
// `how`, when given, tells what was done: `moved` (also when the call failed
// before anything was published), `name_removed` when `from` was only another
// name of `to`, and `source_kept` when the copy was published under `to` but
// `from` could not be deleted afterwards (the result is then that errno).
enum class TMoved : std::uint8_t { moved, name_removed, source_kept };
int move_replacing(std::string_view from, std::string_view to, TMoved* how = nullptr);

// True when both paths name regular files of the same length and bytes
// (read without waiting: neither is opened unless both are regular files;
// a symbolic link is never followed).
bool same_contents(std::string_view a, std::string_view b);
// True when the file `a` last changed (data, name or status: its ctime,
// which no program can set) strictly before the file `b` did.
bool changed_before(std::string_view a, std::string_view b);

// The temporary files this program leaves beside the files it replaces
// while it writes them, found in `dir` and removed when the process that
// wrote them runs no more. `atomic`: "NAME.tmpPID_N" of TAtomicFile and of
// the copy of move_replacing, whose PID is no running process. `bare_number`:
// a message being built in a stored-message directory, named 1 to 999 without
// extension, which its writer holds a lock on while it has it open; such a
// file is removed under a lock of our own, and a writer checks once it holds
// its lock that its name still stands. Returns
// the paths removed; `failed` receives those that could not be.
enum TTempKinds : std::uint8_t { k_temps_atomic = 1, k_temps_bare_number = 2 };
std::vector<std::string> remove_stale_temps(std::string_view dir, std::uint8_t kinds,
                                            std::vector<std::string>* failed = nullptr);

// True when the path names a regular file (links followed), found without
// opening it.
bool is_regular_file(std::string_view path);
// True when the path itself is a regular file: a symbolic link is not
// followed, whatever it points to. Found without opening it.
bool is_plain_file(std::string_view path);

// Which file a name stood for when it was opened (device and inode), to
// tell later whether the name still stands for it.
struct TFileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool valid() const { return dev != 0 || ino != 0; }
    bool operator==(const TFileId&) const = default;
};
// The file open on `fd`; not valid when it cannot be told.
TFileId file_id(int fd);
// True when `path` itself (a link is not followed) is the file `id`.
bool names_file(std::string_view path, const TFileId& id);

// Removes the name `path`; 0 or the errno of the failure.
int remove_name(std::string_view path);
// True when both paths name one existing file (same device and inode).
bool same_file(std::string_view a, std::string_view b);

// A lock on a whole file, held from acquire() until the object ends: one run
// of the program per segment. Not copyable.
class TRunLock {
public:
    // One attempt: none when held, `busy` when another process holds it.
    TIoError acquire(const std::string& path);
    bool held() const { return fd_.valid(); }

private:
    TFd fd_;
};

// True when no process runs under `pid` (one of another user is running).
bool process_gone(pid_t pid);

// Empty when `path` is a directory (a link to one will do) in which this
// user may create and delete files; else what is wrong with it, for a
// message: "names no directory (No such file or directory)", "is not a
// directory", "is not writable by this user".
std::string writable_directory_problem(std::string_view path);

// True when both paths name the same existing directory.
bool same_directory(std::string_view a, std::string_view b);

}  // namespace quilt::fsys

namespace quilt::fsys {

// `path` made absolute against the current directory (an absolute path is
// returned unchanged; nothing is resolved or checked).
std::string absolute_path(std::string_view path);

}  // namespace quilt::fsys
