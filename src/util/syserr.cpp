/*
 * Maps errno values to the program's few error kinds and gives each kind a short English text for
 * log lines. io_error_from_errno never yields busy, and any errno it does not list, EIO included,
 * counts as io.
 */
#include "util/syserr.h"

#include <cerrno>

namespace quilt {

TIoError io_error_from_errno(int err) {
    switch (err) {
        case 0: return TIoError::none;
        case ENOENT: return TIoError::not_found;
        case EACCES:
        case EPERM:
        case EROFS: return TIoError::denied;
        case EEXIST: return TIoError::exists;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return TIoError::no_space;
        case ENAMETOOLONG: return TIoError::too_long;
        case ENOLCK:
        case EOPNOTSUPP: return TIoError::no_locking;
        case EINVAL:
        case EBADF:
        case ENOTDIR:
        case EISDIR: return TIoError::invalid;
        default: return TIoError::io;
    }
}

const char* io_error_text(TIoError e) {
    switch (e) {
        case TIoError::none: return "no error";
        case TIoError::not_found: return "not found";
        case TIoError::busy: return "in use by another process";
        case TIoError::no_locking: return "no locking on this file system";
        case TIoError::denied: return "access denied";
        case TIoError::exists: return "already exists";
        case TIoError::no_space: return "disk full";
        case TIoError::too_long: return "path too long";
        case TIoError::invalid: return "invalid request";
        case TIoError::io: return "input/output error";
    }
    // Reached only for a value outside the named kinds, such as a number cast to TIoError.
    return "unknown error";
}

}  // namespace quilt
