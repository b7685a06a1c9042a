#pragma once
// Shared file access for the files of a message area, which the mailer, the
// tosser and readers use at the same moment: opens, reads and writes retried
// while another process holds the file, byte-range locks with retries and a
// delay, and small whole-file helpers.
//
// Locks are open-file-description fcntl locks; they conflict with the classic
// fcntl record locks other programs take on the same bytes. The sharing of the
// open modes (deny none / deny write) is built on a lock on a byte far past any
// real data, which every open for writing takes shared and a deny-write open
// takes exclusively.
#include <cstdint>
#include <string>
#include <string_view>

namespace quilt::share {

// Attempts of a shared open, read, write or lock; pause between two lock
// attempts in milliseconds. Tests lower them.
extern std::uint16_t TRIES;
extern std::uint16_t TRYDELAY;
// Code left by the last SHASSIGN, SHRESET, SHREAD or SHWRITE (0 = none).
extern std::uint16_t FILEERROR;
// Milliseconds one LOCKFILE may wait inside the system for the range.
extern std::uint16_t LOCKWAIT;

// Error codes.
constexpr std::uint16_t ERR_NOT_FOUND = 2;
constexpr std::uint16_t ERR_ACCESS = 5;     // another process holds the file or range
constexpr std::uint16_t ERR_LOCKED = 33;    // range locked by someone else
constexpr std::uint16_t ERR_NO_LOCKING = 1; // the file system has no locks

// Open modes: access in the low nibble, sharing in the high one.
constexpr std::uint8_t MODE_RW_DENYNONE = 0x42;
constexpr std::uint8_t MODE_RO_DENYNONE = 0x40;
constexpr std::uint8_t MODE_RW_DENYWRITE = 0x22;

// A file variable: bound to a name by SHASSIGN, opened by SHRESET (or
// SHREWRITE) with MODE, closed by SHCLOSE. Closing releases every lock the
// open held. Not copyable; movable.
struct TShFile {
    TShFile() = default;
    TShFile(const TShFile&) = delete;
    TShFile& operator=(const TShFile&) = delete;
    TShFile(TShFile&& other) noexcept;
    TShFile& operator=(TShFile&& other) noexcept;
    ~TShFile();

    int fd = -1;
    std::string name;
    std::uint8_t MODE = MODE_RW_DENYNONE;
    std::uint16_t RECSIZE = 1;
    bool is_open() const { return fd >= 0; }
};

bool SHASSIGN(TShFile& F, std::string_view FNAME);
// Opens an existing file with F.MODE, retrying while refused with code 5.
bool SHRESET(TShFile& F, std::uint16_t RECSIZE);
// Creates (or truncates) the file and opens it with F.MODE.
bool SHREWRITE(TShFile& F, std::uint16_t RECSIZE);
bool SHREAD(TShFile& F, void* REC, std::uint16_t READSIZE, std::uint16_t& NUMREAD);
bool SHWRITE(TShFile& F, const void* REC, std::uint16_t READSIZE);
// Moves to record FPOS.
bool SHSEEKFILE(TShFile& F, std::int32_t FPOS);
// Current position in records, -1 when not open.
std::int32_t SHFILEPOS(const TShFile& F);
// Size in records, -1 when not open.
std::int32_t SHFILESIZE(const TShFile& F);
// Cuts the file at the current position.
bool SHTRUNCATE(TShFile& F);
// Closes the file (and so drops its locks); true when the close succeeded.
bool SHCLOSE(TShFile& F);

std::uint16_t LOCKFILE(TShFile& F, std::int32_t LOCKSTART, std::int32_t LOCKLENGTH);
std::uint16_t UNLOCKFILE(TShFile& F, std::int32_t LOCKSTART, std::int32_t LOCKLENGTH);
// LOCKFILE retried TRIES times while 33, TRYDELAY ms apart; 0 when locked.
std::uint16_t SHLOCK(TShFile& F, std::int32_t LOCKSTART, std::int32_t LOCKLENGTH);
// Commits the data written so far and the file size to disk.
void FLUSHFILE(TShFile& F);

// Size of the named file, -1 when not found.
std::int32_t SIZEFILE(std::string_view FNAME);
// Whether a file or directory of that name is found.
bool FILEEXIST(std::string_view FNAME);
std::uint16_t SAVEFILE(std::string_view FN, const void* REC, std::uint16_t FS);
std::uint16_t SAVEFILEPOS(std::string_view FN, const void* REC, std::uint16_t FS,
                          std::int32_t FPOS);
// Creates the file `path` holding `size` bytes of `data` (zeros when data is
// null) unless a file of that name exists already, in any case of its name.
// The file is built under a temporary name beside it and published by a
// rename that never replaces, so a file another process creates at the same
// moment is never emptied or overwritten. 0 when the file exists afterwards,
// else an error code.
std::uint16_t create_new_file(std::string_view path, const void* data, std::uint16_t size);
// A name directory + n (n = 1..999) that names no existing file, or "".
std::string GETTEMPNAME(std::string_view FN);
bool MAKEPATH(std::string_view FP);
// Current local date and time as a DOS date stamp (time word low).
std::uint32_t GETDOSDATE();
// Packs a date and time (YEAR..DAY, HOUR..SEC) as a DOS date stamp: seconds/2
// in bits 0-4, minutes 5-10, hours 11-15, day 16-20, month 21-24, year-1980
// 25-31. Years before 1980 give 0 in the year bits.
std::uint32_t pack_dos_date(std::uint16_t year, std::uint16_t month, std::uint16_t day,
                            std::uint16_t hour, std::uint16_t min, std::uint16_t sec);

}  // namespace quilt::share
