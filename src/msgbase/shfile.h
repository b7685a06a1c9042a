#pragma once
// Shared file access for the files of a message area, which the mailer, the
// tosser and readers use at the same moment: opens retried while another
// process holds the file, reads and writes that report every failure,
// byte-range locks with one retry policy, and small whole-file helpers.
//
// Every result is a TIoError: `busy` (another process holds the file or the
// range) is the only kind that is ever retried. The 16-bit statuses of the
// message base interface are made from it at that boundary (msgbase.h).
//
// Locks are open-file-description fcntl locks; they conflict with the classic
// fcntl record locks other programs take on the same bytes. The sharing of the
// open modes (deny none / deny write) is built on a lock on a byte far past any
// real data, which every open for writing takes shared and a deny-write open
// takes exclusively.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "util/fd.h"
#include "util/syserr.h"

namespace quilt::share {

// Attempts of a shared open or lock; pause between two attempts in
// milliseconds. Tests lower them.
extern std::uint16_t TRIES;
extern std::uint16_t TRYDELAY;
// Milliseconds one LOCKFILE may wait inside the system for the range.
extern std::uint16_t LOCKWAIT;

// Open modes: access in the low nibble, sharing in the high one.
constexpr std::uint8_t k_mode_rw_denynone = 0x42;
constexpr std::uint8_t k_mode_ro_denynone = 0x40;
constexpr std::uint8_t k_mode_rw_denywrite = 0x22;

// The one retry policy of shared access: calls `attempt` until it returns
// anything but `busy`, at most TRIES times, TRYDELAY ms apart.
template <class Attempt>
TIoError retry_while_busy(Attempt&& attempt) {
    TIoError result = TIoError::busy;
    const unsigned tries = TRIES ? TRIES : 1u;
    for (unsigned n = 0; n < tries; ++n) {
        if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(TRYDELAY));
        result = attempt();
        if (result != TIoError::busy) break;
    }
    return result;
}

// A file variable: bound to a name by SHASSIGN, opened by SHRESET (or
// SHREWRITE) with MODE, closed by SHCLOSE. Closing releases every lock the
// open held. Not copyable; movable.
struct TShFile {
    TFd fd;
    std::string name;
    std::uint8_t MODE = k_mode_rw_denynone;
    std::uint16_t RECSIZE = 1;
    bool is_open() const { return fd.valid(); }
};

// Binds F to FNAME (closing it first); `invalid` for an empty name.
TIoError SHASSIGN(TShFile& F, std::string_view FNAME);
// Opens the existing file with F.MODE, retried while another process's
// sharing mode refuses it.
TIoError SHRESET(TShFile& F, std::uint16_t RECSIZE);
// Creates (or truncates) the file and opens it with F.MODE, retried alike.
TIoError SHREWRITE(TShFile& F, std::uint16_t RECSIZE);
// Reads READSIZE records at the current position; NUMREAD counts the whole
// records read (fewer at the end of the file, which is no error).
TIoError SHREAD(TShFile& F, void* REC, std::uint16_t READSIZE, std::uint16_t& NUMREAD);
// Writes READSIZE records at the current position, all or an error.
TIoError SHWRITE(TShFile& F, const void* REC, std::uint16_t READSIZE);
// Reads `len` bytes at byte offset `at`; `got` tells how many there were.
TIoError read_at(TShFile& F, void* data, std::size_t len, std::int64_t at, std::size_t& got);
// Writes `len` bytes at byte offset `at`, all or an error.
TIoError write_at(TShFile& F, const void* data, std::size_t len, std::int64_t at);
// Moves to record FPOS.
TIoError SHSEEKFILE(TShFile& F, std::int32_t FPOS);
// Current position in records, -1 when not open.
std::int32_t SHFILEPOS(const TShFile& F);
// Size in records, -1 when not open.
std::int32_t SHFILESIZE(const TShFile& F);
// Cuts the file at the current position.
TIoError SHTRUNCATE(TShFile& F);
// Sets the file's size in bytes.
TIoError set_size(TShFile& F, std::int64_t size);
// Closes the file (and so drops its locks).
TIoError SHCLOSE(TShFile& F);

// One attempt at the range, waiting up to LOCKWAIT ms inside: none, `busy`
// when someone else keeps it, `no_locking` when the file system has none.
TIoError LOCKFILE(TShFile& F, std::int32_t LOCKSTART, std::int32_t LOCKLENGTH);
TIoError UNLOCKFILE(TShFile& F, std::int32_t LOCKSTART, std::int32_t LOCKLENGTH);
// LOCKFILE under the retry policy; a file system without locks counts as
// locked (none).
TIoError SHLOCK(TShFile& F, std::int32_t LOCKSTART, std::int32_t LOCKLENGTH);
// Commits the data written so far and the file size to disk.
TIoError FLUSHFILE(TShFile& F);

// A byte range of an open file held by this process until release() or the
// end of the guard's life. Movable, not copyable; release() is safe to call
// twice. The file must outlive the guard.
class TRangeLock {
public:
    TRangeLock() = default;
    TRangeLock(const TRangeLock&) = delete;
    TRangeLock& operator=(const TRangeLock&) = delete;
    TRangeLock(TRangeLock&& other) noexcept;
    TRangeLock& operator=(TRangeLock&& other) noexcept;
    ~TRangeLock() { (void)release(); }

    // Takes the range with SHLOCK; none when held afterwards.
    TIoError acquire(TShFile& F, std::int32_t start, std::int32_t length);
    // Gives the range back; none when nothing was held or the unlock worked.
    TIoError release();
    bool held() const { return file_ != nullptr; }

private:
    TShFile* file_ = nullptr;
    std::int32_t start_ = 0;
    std::int32_t length_ = 0;
};

// Size of the named file, -1 when not found.
std::int32_t SIZEFILE(std::string_view FNAME);
// Whether a file or directory of that name is found.
bool FILEEXIST(std::string_view FNAME);
TIoError SAVEFILE(std::string_view FN, const void* REC, std::uint16_t FS);
TIoError SAVEFILEPOS(std::string_view FN, const void* REC, std::uint16_t FS, std::int32_t FPOS);
// Creates the file `path` holding `size` bytes of `data` (zeros when data is
// null) unless a file of that name exists already, in any case of its name.
// The file is built under a temporary name beside it and published by a
// rename that never replaces, so a file another process creates at the same
// moment is never emptied or overwritten. None when the file exists
// afterwards.
TIoError create_new_file(std::string_view path, const void* data, std::uint16_t size);
// A name directory + n (n = 1..999) that names no existing file, or "".
std::string GETTEMPNAME(std::string_view FN);
bool MAKEPATH(std::string_view FP);

}  // namespace quilt::share
