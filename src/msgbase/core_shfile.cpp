// Shared file access on Linux. Every open, read, write and fcntl lock of the
// message bases goes through this file.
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
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util/fsys.h"
#include "util/generalp.h"

namespace quilt::share {

// Used as the attempt count in several places: opens that fail with ERR_ACCESS, reads and writes
// that hit ERR_ACCESS, and SHLOCK calls that find a range locked. A value of 0 still allows one
// attempt.
std::uint16_t TRIES = 150;
// Milliseconds SHLOCK sleeps after each LOCKFILE call that returned ERR_LOCKED. Open retries do
// not pause at all.
std::uint16_t TRYDELAY = 100;
// One global for all files: the last code set by SHASSIGN, an open, SHREAD or SHWRITE, 0 on
// success. SHCLOSE, the seek calls and the lock calls leave it alone.
std::uint16_t FILEERROR = 0;
// Milliseconds one LOCKFILE call keeps polling a held range before it gives up.
std::uint16_t LOCKWAIT = 1000;

namespace {

static_assert(sizeof(off_t) == 8, "the sharing sentinel needs a 64-bit off_t");
// Offset of the sentinel byte that carries the sharing mode of an open.
constexpr off_t k_share_byte = static_cast<off_t>(0x7FFFFFFF00000000LL);
// Pause between two polls of a range held by someone else.
constexpr auto k_lock_poll = std::chrono::milliseconds(2);

// Only ERR_ACCESS makes the retry loops try again, so EAGAIN is grouped with the permission
// errors. An errno with no mapping passes through as its own number.
std::uint16_t code_of(int err) {
    switch (err) {
        case 0: return 0;
        case ENOENT:
        case ENOTDIR: return ERR_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EAGAIN: return ERR_ACCESS;
        default: return static_cast<std::uint16_t>(err);
    }
}

// These errors mean the file system offers no locks. Callers then skip the sharing check or answer
// ERR_NO_LOCKING; they do not treat it as a failure.
bool lock_unsupported(int err) { return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP; }
bool lock_conflict(int err) { return err == EAGAIN || err == EACCES; }

// One non-blocking OFD lock request; 0 or the errno.
int ofd_lock(int fd, short type, off_t start, off_t len) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    // Linux rejects an OFD request whose l_pid is not 0 with EINVAL, which lock_unsupported would
    // misread as no locking.
    fl.l_pid = 0;
    // F_OFD_SETLK never waits: a held range fails at once with EAGAIN or EACCES. Any waiting is
    // done by the callers; only EINTR is retried here.
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// The low nibble is the access part: 0 is read-only, anything else opens read-write. A high nibble
// of 0x20 is deny-write: mode 0x22 takes the sentinel exclusively, while a writing mode with
// another high nibble takes it shared.
bool writes(std::uint8_t mode) { return (mode & 0x0F) != 0; }
bool denies_write(std::uint8_t mode) { return (mode & 0xF0) == 0x20; }

// Takes the sentinel lock the open mode asks for; 0, or 5 on a conflict.
// A file system without locks gives no sharing check at all.
std::uint16_t take_share_lock(int fd, std::uint8_t mode) {
    // Read-only opens take no lock, so deny-write holders never block them.
    if (!writes(mode)) return 0;
    // F_WRLCK conflicts with any lock on the byte, F_RDLCK only with a write lock. Writers
    // therefore share the byte, while a deny-write open excludes them all.
    short type = denies_write(mode) ? F_WRLCK : F_RDLCK;
    int err = ofd_lock(fd, type, k_share_byte, 1);
    if (err == 0 || lock_unsupported(err)) return 0;
    if (lock_conflict(err)) return ERR_ACCESS;
    return code_of(err);
}

// One attempt to open F.name with F.MODE; 0 or an error code.
std::uint16_t open_once(TShFile& F, bool create) {
    // With create, O_CREAT|O_RDWR is added whatever MODE says. The sharing lock still follows
    // MODE, so a read-only mode takes none.
    int flags = O_CLOEXEC | (writes(F.MODE) ? O_RDWR : O_RDONLY);
    if (create) flags |= O_CREAT | O_RDWR;
    int fd;
    do {
        fd = ::open(F.name.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return code_of(errno);
    std::uint16_t code = take_share_lock(fd, F.MODE);
    // Truncate only once the sharing check passed, so that a refused
    // SHREWRITE leaves the other process's file alone.
    if (code == 0 && create && ::ftruncate(fd, 0) != 0) code = code_of(errno);
    // Closing the descriptor also drops the lock it may hold. F.fd is set only once the open has
    // passed every check.
    if (code != 0) {
        ::close(fd);
        return code;
    }
    F.fd = fd;
    return 0;
}

// RECSIZE 0 becomes 1, so the record arithmetic in the seek and size calls never divides by zero.
// Only ERR_ACCESS is retried, back to back and at most TRIES times. ERR_NOT_FOUND and any other
// code end the loop at once.
bool open_retrying(TShFile& F, std::uint16_t RECSIZE, bool create) {
    if (F.is_open()) SHCLOSE(F);
    F.RECSIZE = RECSIZE == 0 ? 1 : RECSIZE;
    std::uint16_t code = ERR_ACCESS;
    for (unsigned attempt = 0; attempt < (TRIES ? TRIES : 1u) && code == ERR_ACCESS; ++attempt)
        code = open_once(F, create);
    FILEERROR = code;
    return code == 0;
}

}  // namespace

// The source is left with fd -1, so its destructor does not close the descriptor that now belongs
// here.
TShFile::TShFile(TShFile&& other) noexcept
    : fd(other.fd), name(std::move(other.name)), MODE(other.MODE), RECSIZE(other.RECSIZE) {
    other.fd = -1;
}

// The descriptor held before the move is closed first, so it does not leak.
TShFile& TShFile::operator=(TShFile&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = other.fd;
        name = std::move(other.name);
        MODE = other.MODE;
        RECSIZE = other.RECSIZE;
        other.fd = -1;
    }
    return *this;
}

TShFile::~TShFile() {
    if (fd >= 0) ::close(fd);
}

// Nothing is opened here. MODE and RECSIZE are kept, and an empty name fails with ERR_NOT_FOUND.
bool SHASSIGN(TShFile& F, std::string_view FNAME) {
    if (F.is_open()) SHCLOSE(F);
    F.name.assign(FNAME);
    FILEERROR = F.name.empty() ? ERR_NOT_FOUND : 0;
    return FILEERROR == 0;
}

bool SHRESET(TShFile& F, std::uint16_t RECSIZE) { return open_retrying(F, RECSIZE, false); }

bool SHREWRITE(TShFile& F, std::uint16_t RECSIZE) { return open_retrying(F, RECSIZE, true); }

// Reads READSIZE records of RECSIZE bytes from the current position. Example: RECSIZE 128,
// READSIZE 4, with 300 bytes left: got is 300, NUMREAD is 2, it returns true, and the position has
// still moved on 300 bytes.
bool SHREAD(TShFile& F, void* REC, std::uint16_t READSIZE, std::uint16_t& NUMREAD) {
    FILEERROR = 0;
    NUMREAD = 0;
    if (!F.is_open()) {
        FILEERROR = code_of(EBADF);
        return false;
    }
    // The product is computed in size_t, so 65535 records of 65535 bytes do not overflow.
    const std::size_t want = static_cast<std::size_t>(READSIZE) * F.RECSIZE;
    auto* out = static_cast<unsigned char*>(REC);
    std::size_t got = 0;
    std::uint16_t code = 0;
    unsigned attempts = 0;
    while (got < want) {
        ssize_t n = ::read(F.fd, out + got, want - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) break;  // end of file
        if (errno == EINTR) continue;
        code = code_of(errno);
        if (code != ERR_ACCESS || ++attempts >= TRIES) break;
        // Clearing the code means an access error that later succeeds reports success. EINTR is
        // retried without counting an attempt.
        code = 0;
    }
    // A partial record at the end of the file is not counted.
    NUMREAD = static_cast<std::uint16_t>(got / F.RECSIZE);
    FILEERROR = code;
    return code == 0;
}

bool SHWRITE(TShFile& F, const void* REC, std::uint16_t READSIZE) {
    FILEERROR = 0;
    if (!F.is_open()) {
        FILEERROR = code_of(EBADF);
        return false;
    }
    const std::size_t want = static_cast<std::size_t>(READSIZE) * F.RECSIZE;
    const auto* in = static_cast<const unsigned char*>(REC);
    std::size_t done = 0;
    std::uint16_t code = 0;
    unsigned attempts = 0;
    while (done < want) {
        ssize_t n = ::write(F.fd, in + done, want - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A write that stores nothing is reported as a full disk; without this break the loop
        // would spin.
        if (n == 0) {
            code = code_of(ENOSPC);
            break;
        }
        if (errno == EINTR) continue;
        code = code_of(errno);
        if (code != ERR_ACCESS || ++attempts >= TRIES) break;
        code = 0;
    }
    FILEERROR = code;
    return code == 0;
}

// Positions are counted in records: RECSIZE 256 and FPOS 10 seek to byte 2560. A position past the
// end is allowed.
bool SHSEEKFILE(TShFile& F, std::int32_t FPOS) {
    if (!F.is_open() || FPOS < 0) return false;
    off_t to = static_cast<off_t>(FPOS) * F.RECSIZE;
    return ::lseek(F.fd, to, SEEK_SET) == to;
}

// The byte offset is divided by RECSIZE and rounded down, capped at INT32_MAX. It is -1 when the
// file is closed or lseek fails.
std::int32_t SHFILEPOS(const TShFile& F) {
    if (!F.is_open()) return -1;
    off_t at = ::lseek(F.fd, 0, SEEK_CUR);
    if (at < 0) return -1;
    at /= F.RECSIZE;
    return at > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(at);
}

// Counts whole records only: 1000 bytes with RECSIZE 128 gives 7. TBufFile opens with RECSIZE 1,
// so it gets bytes.
std::int32_t SHFILESIZE(const TShFile& F) {
    if (!F.is_open()) return -1;
    struct stat st;
    if (::fstat(F.fd, &st) != 0) return -1;
    off_t n = st.st_size / F.RECSIZE;
    return n > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(n);
}

// Cuts at the current byte offset, even when that falls inside a record.
bool SHTRUNCATE(TShFile& F) {
    if (!F.is_open()) return false;
    off_t at = ::lseek(F.fd, 0, SEEK_CUR);
    return at >= 0 && ::ftruncate(F.fd, at) == 0;
}

// fd becomes -1 even when close fails, and EINTR counts as closed, so a second close is never
// tried.
bool SHCLOSE(TShFile& F) {
    if (!F.is_open()) return false;
    int rc = ::close(F.fd);
    F.fd = -1;
    return rc == 0 || errno == EINTR;
}

// LOCKSTART and LOCKLENGTH are bytes, not records. OFD locks belong to the open description, so
// two opens within one process also conflict. With LOCKWAIT 1000 and 2 ms polls, that is about 500
// tries.
std::uint16_t LOCKFILE(TShFile& F, std::int32_t LOCKSTART, std::int32_t LOCKLENGTH) {
    if (!F.is_open()) return code_of(EBADF);
    if (LOCKSTART < 0 || LOCKLENGTH <= 0) return code_of(EINVAL);
    // A read-only description cannot hold a write lock; it shares the range.
    const short type = writes(F.MODE) ? F_WRLCK : F_RDLCK;
    // A steady clock keeps wall-clock changes from lengthening or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LOCKWAIT);
    for (;;) {
        int err = ofd_lock(F.fd, type, LOCKSTART, LOCKLENGTH);
        if (err == 0) return 0;
        if (lock_unsupported(err)) return ERR_NO_LOCKING;
        if (!lock_conflict(err)) return code_of(err);
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return ERR_LOCKED;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The last pause is cut to the time left, so the call ends close to the deadline.
        std::this_thread::sleep_for(left < k_lock_poll ? left : k_lock_poll);
    }
}

std::uint16_t UNLOCKFILE(TShFile& F, std::int32_t LOCKSTART, std::int32_t LOCKLENGTH) {
    if (!F.is_open()) return code_of(EBADF);
    if (LOCKSTART < 0 || LOCKLENGTH <= 0) return code_of(EINVAL);
    int err = ofd_lock(F.fd, F_UNLCK, LOCKSTART, LOCKLENGTH);
    if (err == 0) return 0;
    return lock_unsupported(err) ? ERR_NO_LOCKING : code_of(err);
}

// Up to TRIES LOCKFILE calls, with TRYDELAY after each ERR_LOCKED, including the last. The
// defaults allow about 150 × 1.1 s = 165 s. ERR_NO_LOCKING becomes 0, so callers go on without
// locks.
std::uint16_t SHLOCK(TShFile& F, std::int32_t LOCKSTART, std::int32_t LOCKLENGTH) {
    std::uint16_t result = ERR_LOCKED;
    for (unsigned attempt = 0; attempt < (TRIES ? TRIES : 1u) && result == ERR_LOCKED; ++attempt) {
        result = LOCKFILE(F, LOCKSTART, LOCKLENGTH);
        if (result == ERR_LOCKED) std::this_thread::sleep_for(std::chrono::milliseconds(TRYDELAY));
    }
    return result == ERR_NO_LOCKING ? 0 : result;
}

void FLUSHFILE(TShFile& F) {
    if (F.is_open()) ::fsync(F.fd);
}

std::int32_t SIZEFILE(std::string_view FNAME) {
    struct stat st;
    if (::stat(std::string(FNAME).c_str(), &st) != 0) return -1;
    return st.st_size > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(st.st_size);
}

// True only for regular files and directories. A FIFO, a device or an empty name gives false.
bool FILEEXIST(std::string_view FNAME) {
    struct stat st;
    if (FNAME.empty() || ::stat(std::string(FNAME).c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

std::uint16_t SAVEFILE(std::string_view FN, const void* REC, std::uint16_t FS) {
    return SAVEFILEPOS(FN, REC, FS, 0);
}

// Opens in deny-none mode with RECSIZE 1, so FPOS is a byte offset. An existing file is not
// truncated. With FS 0 the call only makes sure the file exists, as TBufFile::OPENFILE needs.
std::uint16_t SAVEFILEPOS(std::string_view FN, const void* REC, std::uint16_t FS,
                          std::int32_t FPOS) {
    TShFile f;
    if (!SHASSIGN(f, FN)) return FILEERROR;
    f.MODE = MODE_RW_DENYNONE;
    bool ok = FILEEXIST(FN) ? SHRESET(f, 1) : SHREWRITE(f, 1);
    // An open failure that left FILEERROR at 0 still reports an error code.
    if (!ok) return FILEERROR ? FILEERROR : code_of(EIO);
    std::uint16_t code = 0;
    if (!SHSEEKFILE(f, FPOS)) code = code_of(EINVAL);
    if (code == 0 && FS > 0 && !SHWRITE(f, REC, FS)) code = FILEERROR;
    if (!SHCLOSE(f) && code == 0) code = code_of(errno ? errno : EIO);
    return code;
}

// If a file with this name in any letter case already exists, nothing is written and 0 is
// returned. Otherwise the content goes to a temporary file, for example "x.hdr.4242-1.new" for pid
// 4242 and the first call. A no-replace rename then moves it into place, so a file another process
// created meanwhile is kept; EEXIST counts as success.
std::uint16_t create_new_file(std::string_view path, const void* data, std::uint16_t size) {
    const std::string target(path);
    if (!fsys::find_nocase(target).empty()) return 0;
    static unsigned counter = 0;
    const std::string tmp =
        target + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".new";
    std::vector<std::uint8_t> zeros;
    // Without data, the file gets size zero bytes.
    if (data == nullptr) {
        zeros.assign(size, 0);
        data = zeros.data();
    }
    std::uint16_t code = SAVEFILE(tmp, data, size);
    if (code == 0) {
        const int err = fsys::rename_noreplace(tmp, target);
        if (err != 0 && err != EEXIST) code = code_of(err);
    }
    ::unlink(tmp.c_str());
    return code;
}

// Returns the first of dir/1 .. dir/999 that lstat finds absent, so a dangling link counts as
// taken. All taken gives an empty string. The name is not reserved.
std::string GETTEMPNAME(std::string_view FN) {
    std::string dir(FN);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    for (int n = 1; n <= 999; ++n) {
        std::string candidate = dir + std::to_string(n);
        struct stat st;
        if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
    }
    return std::string();
}

// For "a/b/c" it tries mkdir on "a", "a/b" and "a/b/c", skipping a slash right after ':'. mkdir
// errors are ignored; only the final directory check decides.
bool MAKEPATH(std::string_view FP) {
    std::string path(FP);
    if (path.empty() || path.back() != '/') path += '/';
    struct stat st;
    auto is_dir = [&](const std::string& p) { return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode); };
    if (!is_dir(path)) {
        for (std::size_t i = 1; i < path.size(); ++i) {
            if (path[i] == '/' && path[i - 1] != ':') ::mkdir(path.substr(0, i).c_str(), 0777);
        }
    }
    return is_dir(path);
}

// The low word holds the time: seconds/2 in bits 0-4, minutes in 5-10, hours in 11-15. The high
// word holds day, month and years since 1980. For 13:45:30 the time word is 15 + 45·32 + 13·2048 =
// 28079. Odd seconds round down, and years before 1980 give 0.
std::uint32_t pack_dos_date(std::uint16_t year, std::uint16_t month, std::uint16_t day,
                            std::uint16_t hour, std::uint16_t min, std::uint16_t sec) {
    std::uint32_t time_word = ((sec / 2u) & 0x1Fu) | ((min & 0x3Fu) << 5) | ((hour & 0x1Fu) << 11);
    std::uint32_t years = year >= 1980 ? (year - 1980u) & 0x7Fu : 0u;
    std::uint32_t date_word = (day & 0x1Fu) | ((month & 0x0Fu) << 5) | (years << 9);
    return time_word | (date_word << 16);
}

// Packs the moment current_moment reports, with its seconds rounded down to even.
std::uint32_t GETDOSDATE() {
    TDateTimeRec dt = current_moment();
    return pack_dos_date(dt.YEAR, dt.MONTH, dt.DAY, dt.HOUR, dt.MIN, dt.SEC);
}

}  // namespace quilt::share
