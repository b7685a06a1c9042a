#pragma once
// What went wrong with a call to the operating system, in the few kinds the
// program tells apart. errno is read once, where the call is made, and turned
// into one of these; nothing above the platform layer sees an errno.
#include <cerrno>
#include <cstdint>

namespace quilt {

enum class [[nodiscard]] TIoError : std::uint8_t {
    none = 0,
    not_found,   // no such file or directory
    busy,        // another process holds the file or the byte range
    no_locking,  // the file system offers no byte-range locks
    denied,      // permission denied, read-only file system
    exists,      // the name is taken
    no_space,    // disk full, quota, file too large
    too_long,    // the path is longer than this program or the system allows
    invalid,     // a bad argument: closed file, negative offset, not a directory
    io,          // a read or write failed in the device or the file system
};

// The kind of an errno value. EAGAIN and EACCES count as `busy` only where a
// lock call returns them; an open refused with EACCES is `denied`.
TIoError io_error_from_errno(int err);
// The kind of the errno left by the call just made.
inline TIoError last_io_error() { return io_error_from_errno(errno); }
// A short English description for log lines ("disk full").
const char* io_error_text(TIoError e);

inline bool ok(TIoError e) { return e == TIoError::none; }

}  // namespace quilt

