// Shared file access on Linux. Every open, read, write, fsync and fcntl lock
// of the message bases goes through this file.
//
// Sharing of the DOS open modes is emulated with open-file-description locks
// on one sentinel byte far past any data: an open for writing holds it shared,
// a deny-write open holds it exclusively. Two deny-write opens therefore
// exclude each other, and so do a deny-write holder and any other writer,
// while plain readers (0x40) never touch it.
#include "msgbase/shfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "util/fsys.h"

namespace quilt::share {

std::uint16_t TRIES = 150;
std::uint16_t TRYDELAY = 100;
// LOCKWAIT is the number of milliseconds LOCKFILE keeps polling a range that someone else holds
// before it reports busy.
std::uint16_t LOCKWAIT = 1000;

namespace {

// The sentinel lies beyond 4 GiB, so it can be addressed only with a 64-bit offset.
static_assert(sizeof(off_t) == 8, "the sharing sentinel needs a 64-bit off_t");
// Offset of the sentinel byte that carries the sharing mode of an open.
constexpr off_t k_share_byte = static_cast<off_t>(0x7FFFFFFF00000000LL);
// Pause between two polls of a range held by someone else.
constexpr auto k_lock_poll = std::chrono::milliseconds(2);

// The kind of a failed F_OFD_SETLK: a conflict is `busy`.
TIoError lock_error(int err) {
    // fcntl reports a conflicting lock as EAGAIN or EACCES. The next three errors mean the file
    // system cannot do OFD locks, which callers treat as no sharing check.
    if (err == EAGAIN || err == EACCES) return TIoError::busy;
    if (err == ENOLCK || err == EINVAL || err == EOPNOTSUPP) return TIoError::no_locking;
    return io_error_from_errno(err);
}

// One non-blocking OFD lock request.
TIoError ofd_lock(int fd, short type, off_t start, off_t len) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    // OFD lock requests require l_pid to be 0. F_OFD_SETLK never waits; an interrupted call is
    // simply repeated.
    fl.l_pid = 0;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return TIoError::none;
        if (errno != EINTR) return lock_error(errno);
    }
}

// The low nibble of the mode is the access: any nonzero value writes. A high nibble of 0x20 denies
// writing. So 0x42 takes a shared sentinel lock, 0x22 an exclusive one, and 0x40 none.
bool writes(std::uint8_t mode) { return (mode & 0x0F) != 0; }
bool denies_write(std::uint8_t mode) { return (mode & 0xF0) == 0x20; }

// Takes the sentinel lock the open mode asks for; `busy` on a conflict. A
// file system without locks gives no sharing check at all.
TIoError take_share_lock(int fd, std::uint8_t mode) {
    if (!writes(mode)) return TIoError::none;
    // Shared locks let many ordinary writers coexist. An exclusive lock conflicts with any other
    // lock on the byte, so a deny-write open fails while another writer is open, and the reverse.
    const short type = denies_write(mode) ? F_WRLCK : F_RDLCK;
    const TIoError err = ofd_lock(fd, type, k_share_byte, 1);
    return err == TIoError::no_locking ? TIoError::none : err;
}

// One attempt to open F.name with F.MODE.
TIoError open_once(TShFile& F, bool create) {
    int flags = writes(F.MODE) ? O_RDWR : O_RDONLY;
    // Creating always opens read-write, because ftruncate needs a writable descriptor.
    if (create) flags |= O_CREAT | O_RDWR;
    TIoError err = TIoError::none;
    TFd fd = open_fd(F.name, flags, 0666, err);
    if (!fd) return err;
    err = take_share_lock(fd.get(), F.MODE);
    // Truncate only once the sharing check passed, so that a refused
    // SHREWRITE leaves the other process's file alone.
    if (ok(err) && create && ::ftruncate(fd.get(), 0) != 0) err = last_io_error();
    // The descriptor is stored in F only after every check passed. On failure, F stays closed.
    if (ok(err)) F.fd = std::move(fd);
    return err;
}

TIoError open_retrying(TShFile& F, std::uint16_t RECSIZE, bool create) {
    // An open file is closed first, so each reopen starts from a clean descriptor.
    if (F.is_open()) (void)SHCLOSE(F);
    // A record size of 0 becomes 1, so the later divisions by RECSIZE never divide by zero.
    F.RECSIZE = RECSIZE == 0 ? 1 : RECSIZE;
    return retry_while_busy([&] { return open_once(F, create); });
}

}  // namespace

TIoError SHASSIGN(TShFile& F, std::string_view FNAME) {
    // Reassigning closes the current open. An empty name is refused.
    if (F.is_open()) (void)SHCLOSE(F);
    F.name.assign(FNAME);
    return F.name.empty() ? TIoError::invalid : TIoError::none;
}

TIoError SHRESET(TShFile& F, std::uint16_t RECSIZE) { return open_retrying(F, RECSIZE, false); }

TIoError SHREWRITE(TShFile& F, std::uint16_t RECSIZE) { return open_retrying(F, RECSIZE, true); }

TIoError SHREAD(TShFile& F, void* REC, std::uint16_t READSIZE, std::uint16_t& NUMREAD) {
    NUMREAD = 0;
    if (!F.is_open()) return TIoError::invalid;
    std::size_t got = 0;
    const TIoError err =
        read_full(F.fd.get(), REC, static_cast<std::size_t>(READSIZE) * F.RECSIZE, got);
    // A partial record at the end of the file is not counted.
    NUMREAD = static_cast<std::uint16_t>(got / F.RECSIZE);
    return err;
}

TIoError SHWRITE(TShFile& F, const void* REC, std::uint16_t READSIZE) {
    if (!F.is_open()) return TIoError::invalid;
    return write_all(F.fd.get(), REC, static_cast<std::size_t>(READSIZE) * F.RECSIZE);
}

TIoError read_at(TShFile& F, void* data, std::size_t len, std::int64_t at, std::size_t& got) {
    got = 0;
    if (!F.is_open() || at < 0) return TIoError::invalid;
    auto* p = static_cast<unsigned char*>(data);
    // pread leaves the file position alone, so positioned reads do not disturb SHREAD or SHWRITE.
    // Interrupted reads are repeated.
    while (got < len) {
        ssize_t n = ::pread(F.fd.get(), p + got, len - got, static_cast<off_t>(at) + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_io_error();
        }
        // At end of file the loop stops with got below len and still returns none, so callers
        // compare got with what they asked for.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return TIoError::none;
}

TIoError write_at(TShFile& F, const void* data, std::size_t len, std::int64_t at) {
    if (!F.is_open() || at < 0) return TIoError::invalid;
    return pwrite_all(F.fd.get(), data, len, static_cast<off_t>(at));
}

TIoError SHSEEKFILE(TShFile& F, std::int32_t FPOS) {
    if (!F.is_open() || FPOS < 0) return TIoError::invalid;
    // FPOS counts records: FPOS 3 with RECSIZE 128 seeks to byte 384.
    const off_t to = static_cast<off_t>(FPOS) * F.RECSIZE;
    if (::lseek(F.fd.get(), to, SEEK_SET) != to) return last_io_error();
    return TIoError::none;
}

std::int32_t SHFILEPOS(const TShFile& F) {
    if (!F.is_open()) return -1;
    // The position is reported in whole records and capped at INT32_MAX. -1 means closed or
    // failed.
    off_t at = ::lseek(F.fd.get(), 0, SEEK_CUR);
    if (at < 0) return -1;
    at /= F.RECSIZE;
    return at > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(at);
}

std::int32_t SHFILESIZE(const TShFile& F) {
    if (!F.is_open()) return -1;
    struct stat st;
    if (::fstat(F.fd.get(), &st) != 0) return -1;
    // Sizes are in whole records: 300 bytes with RECSIZE 128 give 2. -1 means closed or failed.
    const off_t n = st.st_size / F.RECSIZE;
    return n > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(n);
}

TIoError SHTRUNCATE(TShFile& F) {
    if (!F.is_open()) return TIoError::invalid;
    // Cuts the file at its current position, in bytes.
    const off_t at = ::lseek(F.fd.get(), 0, SEEK_CUR);
    if (at < 0) return last_io_error();
    return set_size(F, at);
}

TIoError set_size(TShFile& F, std::int64_t size) {
    if (!F.is_open() || size < 0) return TIoError::invalid;
    if (::ftruncate(F.fd.get(), static_cast<off_t>(size)) != 0) return last_io_error();
    return TIoError::none;
}

TIoError SHCLOSE(TShFile& F) {
    if (!F.is_open()) return TIoError::invalid;
    return F.fd.close();
}

TIoError LOCKFILE(TShFile& F, std::int32_t LOCKSTART, std::int32_t LOCKLENGTH) {
    if (!F.is_open() || LOCKSTART < 0 || LOCKLENGTH <= 0) return TIoError::invalid;
    // A read-only description cannot hold a write lock; it shares the range.
    const short type = writes(F.MODE) ? F_WRLCK : F_RDLCK;
    // LOCKFILE polls every 2 ms until LOCKWAIT milliseconds have passed. The last sleep is
    // shortened to end at the deadline. Any answer other than busy, success included, is returned
    // at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LOCKWAIT);
    for (;;) {
        const TIoError err = ofd_lock(F.fd.get(), type, LOCKSTART, LOCKLENGTH);
        if (err != TIoError::busy) return err;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return TIoError::busy;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(left < k_lock_poll ? left : k_lock_poll);
    }
}

// Releases the range on the same open description that took it.
TIoError UNLOCKFILE(TShFile& F, std::int32_t LOCKSTART, std::int32_t LOCKLENGTH) {
    if (!F.is_open() || LOCKSTART < 0 || LOCKLENGTH <= 0) return TIoError::invalid;
    return ofd_lock(F.fd.get(), F_UNLCK, LOCKSTART, LOCKLENGTH);
}

TIoError SHLOCK(TShFile& F, std::int32_t LOCKSTART, std::int32_t LOCKLENGTH) {
    const TIoError err = retry_while_busy([&] { return LOCKFILE(F, LOCKSTART, LOCKLENGTH); });
    // When the file system offers no locks, locking counts as success, so the base still works
    // without mutual exclusion.
    return err == TIoError::no_locking ? TIoError::none : err;
}

TIoError FLUSHFILE(TShFile& F) {
    if (!F.is_open()) return TIoError::invalid;
    return sync_fd(F.fd.get());
}

TRangeLock::TRangeLock(TRangeLock&& other) noexcept
    : file_(other.file_), start_(other.start_), length_(other.length_) {
    // The moved-from object no longer names a file, so its release does nothing.
    other.file_ = nullptr;
}

TRangeLock& TRangeLock::operator=(TRangeLock&& other) noexcept {
    if (this != &other) {
        (void)release();
        file_ = other.file_;
        start_ = other.start_;
        length_ = other.length_;
        other.file_ = nullptr;
    }
    return *this;
}

TIoError TRangeLock::acquire(TShFile& F, std::int32_t start, std::int32_t length) {
    (void)release();
    const TIoError err = SHLOCK(F, start, length);
    // The lock is recorded only on success, so after a failed acquire the object holds nothing.
    if (ok(err)) {
        file_ = &F;
        start_ = start;
        length_ = length;
    }
    return err;
}

TIoError TRangeLock::release() {
    if (file_ == nullptr) return TIoError::none;
    TShFile* f = file_;
    // file_ is cleared before unlocking, so a second release is a no-op even when the unlock
    // fails.
    file_ = nullptr;
    // A closed file has dropped its locks already.
    if (!f->is_open()) return TIoError::none;
    const TIoError err = UNLOCKFILE(*f, start_, length_);
    return err == TIoError::no_locking ? TIoError::none : err;
}

std::int32_t SIZEFILE(std::string_view FNAME) {
    struct stat st;
    // SIZEFILE works by path and counts bytes, capped at INT32_MAX. -1 means the stat failed.
    if (::stat(std::string(FNAME).c_str(), &st) != 0) return -1;
    return st.st_size > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(st.st_size);
}

bool FILEEXIST(std::string_view FNAME) {
    struct stat st;
    if (FNAME.empty() || ::stat(std::string(FNAME).c_str(), &st) != 0) return false;
    // Both regular files and directories count as existing.
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

TIoError SAVEFILE(std::string_view FN, const void* REC, std::uint16_t FS) {
    return SAVEFILEPOS(FN, REC, FS, 0);
}

TIoError SAVEFILEPOS(std::string_view FN, const void* REC, std::uint16_t FS, std::int32_t FPOS) {
    TShFile f;
    TIoError err = SHASSIGN(f, FN);
    if (!ok(err)) return err;
    f.MODE = k_mode_rw_denynone;
    // An existing file is opened read-write, deny none; a missing one is created. Because RECSIZE
    // is 1, FPOS is a byte offset. FS 0 only creates or opens the file.
    err = FILEEXIST(FN) ? SHRESET(f, 1) : SHREWRITE(f, 1);
    if (!ok(err)) return err;
    if (FS > 0) err = write_at(f, REC, FS, FPOS);
    const TIoError closed = SHCLOSE(f);
    // A close error is reported only when the write itself succeeded.
    return ok(err) ? closed : err;
}

TIoError create_new_file(std::string_view path, const void* data, std::uint16_t size) {
    const std::string target(path);
    // Any existing name that differs only in case counts as already created, and nothing is
    // written.
    if (!fsys::find_nocase(target).empty()) return TIoError::none;
    static unsigned counter = 0;
    // The process id and a counter keep temporary names of different processes, and of repeated
    // calls, apart.
    const std::string tmp =
        target + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".new";
    std::vector<std::uint8_t> zeros;
    if (data == nullptr) {
        // Without data, the file is filled with size zero bytes.
        zeros.assign(size, 0);
        data = zeros.data();
    }
    TIoError err = SAVEFILE(tmp, data, size);
    if (ok(err)) {
        const int rc = fsys::rename_noreplace(tmp, target);
        // The file is written in full under a temporary name and then moved in without replacing
        // anything. EEXIST means another process created the file first, which counts as success.
        if (rc != 0 && rc != EEXIST) err = io_error_from_errno(rc);
    }
    ::unlink(tmp.c_str());
    return err;
}

std::string GETTEMPNAME(std::string_view FN) {
    std::string dir(FN);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    for (int n = 1; n <= 999; ++n) {
        std::string candidate = dir + std::to_string(n);
        struct stat st;
        // Returns the first of the names 1 to 999 in the directory that lstat reports as missing,
        // or an empty string when all are taken. A dangling symlink counts as taken.
        if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
    }
    return std::string();
}

bool MAKEPATH(std::string_view FP) {
    std::string path(FP);
    if (path.empty() || path.back() != '/') path += '/';
    struct stat st;
    auto is_dir = [&](const std::string& p) { return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode); };
    if (!is_dir(path)) {
        for (std::size_t i = 1; i < path.size(); ++i) {
            // Creates every prefix that ends before a '/', ignoring mkdir failures: "a/b/c" makes
            // "a", "a/b" and "a/b/c". A '/' right after ':' is skipped, and the result is whether
            // the full path is a directory in the end.
            if (path[i] == '/' && path[i - 1] != ':') ::mkdir(path.substr(0, i).c_str(), 0777);
        }
    }
    return is_dir(path);
}

}  // namespace quilt::share
