// Hudson back end: the path setting, the consistency check, opening,
// creating and closing the base, and the base lock.
#include "msgbase/hudson/hudson.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <new>

#include "util/fsys.h"
#include "util/generalp.h"
#include "util/strutil.h"

namespace quilt {

bool HUDSONFLUSHING = true;

using namespace hudson;

namespace {

// Longest directory (with its separator) the work area keeps.
constexpr std::size_t MAX_MSGPATH = 50;
// How long a partly present base is watched before it counts as partial.
constexpr int CREATE_RECHECKS = 20;
constexpr int CREATE_RECHECK_MS = 10;

}  // namespace

THudsonMsgBase::~THudsonMsgBase() = default;

bool THudsonMsgBase::INIT() {
    try {
        MSGREC = std::make_unique<THudsonMsgState>();
        MSGCHARS.assign(MAX_BLOCKS * BLOCK_SIZE, 0);
        SEEKARRAY.assign(SEEK_WINDOW * IDX_SIZE, 0);
    } catch (const std::bad_alloc&) {
        MSGREC.reset();
        MSGCHARS.clear();
        SEEKARRAY.clear();
        return false;
    }
    return true;
}

void THudsonMsgBase::SETMSGPATH(std::string_view ST) {
    THudsonMsgState& s = *MSGREC;
    const std::uint32_t board = number_or_zero(ST.substr(0, 3));
    const std::string_view dir = ST.size() > 3 ? ST.substr(3) : std::string_view();
    std::string path = ADDDIRSEP(dir);
    // A path that does not fit would be cut and so name another directory,
    // and a missing one would name the root; such settings are refused like a
    // board number outside 1..200.
    s.SETTING_OK = board >= 1 && board <= BOARDS && !dir.empty() && path.size() <= MAX_MSGPATH;
    s.AREA = s.SETTING_OK ? static_cast<std::uint16_t>(board) : 0;
    s.MSGPATH = s.SETTING_OK ? path : std::string();
    share::SHASSIGN(s.MSGIDXFILE, file_path(IDX_NAME));
    share::SHASSIGN(s.MSGTOIDXFILE, file_path(TOIDX_NAME));
    share::SHASSIGN(s.MSGHDRFILE, file_path(HDR_NAME));
    share::SHASSIGN(s.MSGTXTFILE, file_path(TXT_NAME));
    share::SHASSIGN(s.MSGINFOFILE, file_path(INFO_NAME));
}

// The file of the base with this name: an existing one in any case (the exact
// name first), else the name as it is created.
std::string THudsonMsgBase::file_path(const char* name) const {
    const std::string path = MSGREC->MSGPATH + name;
    std::string found = fsys::find_nocase(path);
    return found.empty() ? path : found;
}

bool THudsonMsgBase::file_present(const char* name) const {
    return !fsys::find_nocase(MSGREC->MSGPATH + name).empty();
}

THudsonMsgBase::Presence THudsonMsgBase::presence() const {
    const bool info = file_present(INFO_NAME);
    int present = info ? 1 : 0;
    for (const char* name : {HDR_NAME, TXT_NAME, IDX_NAME, TOIDX_NAME}) present += file_present(name);
    if (present == 0) return Presence::NONE;
    return present == 5 ? Presence::ALL : Presence::SOME;
}

// MSGINFO.BBS holds exactly one record, and the header, index and to-index
// files hold the same number of records.
bool THudsonMsgBase::sizes_agree() const {
    if (share::SIZEFILE(file_path(INFO_NAME)) != static_cast<std::int32_t>(INFO_SIZE)) return false;
    const std::int32_t hdr = share::SIZEFILE(file_path(HDR_NAME));
    const std::int32_t idx = share::SIZEFILE(file_path(IDX_NAME));
    const std::int32_t toidx = share::SIZEFILE(file_path(TOIDX_NAME));
    if (hdr < 0 || idx < 0 || toidx < 0) return false;
    const std::int32_t n = hdr / static_cast<std::int32_t>(HDR_SIZE);
    return idx / static_cast<std::int32_t>(IDX_SIZE) == n &&
           toidx / static_cast<std::int32_t>(TOIDX_SIZE) == n;
}

bool THudsonMsgBase::MSGBASEEXISTS() {
    return MSGREC->SETTING_OK && presence() != Presence::NONE;
}

// Creates the files of a new base. Each is published under its name only
// where none exists, so two processes creating the same base at once never
// empty each other's files; the info record comes last.
std::uint16_t THudsonMsgBase::create_files() {
    const std::string& dir = MSGREC->MSGPATH;
    if (!share::MAKEPATH(dir) || !fsys::is_directory(dir)) return ST_NOBASE;
    std::uint16_t result = 0;
    for (const char* name : {IDX_NAME, TOIDX_NAME, HDR_NAME, TXT_NAME}) {
        std::uint16_t code = share::create_new_file(dir + name, nullptr, 0);
        if (result == 0) result = code;
    }
    if (result != 0) return result;
    THudsonMsgInfo info;
    info.LOWMSG = 1;
    std::uint8_t buf[INFO_SIZE];
    encode_info(info, buf);
    return share::create_new_file(dir + INFO_NAME, buf, INFO_SIZE);
}

std::uint16_t THudsonMsgBase::CREATEMSGBASE(std::uint16_t, std::uint16_t) {
    if (!MSGREC->SETTING_OK) return ST_NOBASE;
    if (presence() != Presence::NONE) return ST_INCONSISTENT;
    return create_files();
}

// Opens the five files in their order with mode 0x42; on any failure those
// that opened are closed again and the first error is returned.
std::uint16_t THudsonMsgBase::open_files() {
    THudsonMsgState& s = *MSGREC;
    struct Item {
        share::TShFile& file;
        const char* name;
        std::size_t recsize;
    };
    const Item items[] = {{s.MSGIDXFILE, IDX_NAME, IDX_SIZE},
                          {s.MSGTOIDXFILE, TOIDX_NAME, TOIDX_SIZE},
                          {s.MSGTXTFILE, TXT_NAME, BLOCK_SIZE},
                          {s.MSGHDRFILE, HDR_NAME, HDR_SIZE},
                          {s.MSGINFOFILE, INFO_NAME, INFO_SIZE}};
    std::uint16_t result = 0;
    for (const Item& it : items) {
        share::SHASSIGN(it.file, file_path(it.name));
        it.file.MODE = share::MODE_RW_DENYNONE;
        if (!share::SHRESET(it.file, static_cast<std::uint16_t>(it.recsize)) && result == 0)
            result = share::FILEERROR ? share::FILEERROR : ST_NOBASE;
    }
    if (result != 0) close_files();
    return result;
}

void THudsonMsgBase::close_files() {
    THudsonMsgState& s = *MSGREC;
    for (share::TShFile* f :
         {&s.MSGIDXFILE, &s.MSGTOIDXFILE, &s.MSGTXTFILE, &s.MSGHDRFILE, &s.MSGINFOFILE})
        if (f->is_open()) share::SHCLOSE(*f);
}

std::uint16_t THudsonMsgBase::OPENMSGBASE() {
    THudsonMsgState& s = *MSGREC;
    std::uint16_t result = 0;
    if (!s.OPENED) {
        if (!s.SETTING_OK) return ST_NOBASE;
        Presence p = presence();
        if (p == Presence::NONE) {
            result = create_files();
            if (result != 0) return result;
            p = presence();
        }
        // Another process may be creating the base this very moment; only a
        // base that stays partial for a while is refused.
        for (int i = 0; i < CREATE_RECHECKS && p == Presence::SOME; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(CREATE_RECHECK_MS));
            p = presence();
        }
        if (p != Presence::ALL) return ST_INCONSISTENT;
        result = open_files();
        if (result != 0) return result;
        // The sizes are compared under the base lock, so that a message being
        // added by another process is not mistaken for an inconsistent base.
        if (share::SHLOCK(s.MSGINFOFILE, LOCK_START, LOCK_LENGTH) != 0) {
            result = ST_LOCK;
        } else {
            if (!sizes_agree()) result = ST_INCONSISTENT;
            share::UNLOCKFILE(s.MSGINFOFILE, LOCK_START, LOCK_LENGTH);
        }
        if (result != 0) {
            close_files();
            return result;
        }
    }
    if (!read_info()) result = ST_NOBASE;
    if (result != 0) close_files();
    s.OPENED = result == 0;
    return result;
}

std::uint16_t THudsonMsgBase::CLOSEMSGBASE() {
    THudsonMsgState& s = *MSGREC;
    if (!s.OPENED) return 0;
    std::uint16_t result = 0;
    // Counters of messages written under a caller's lock are not lost.
    if (s.LOCKED && !UNLOCKMSGBASE()) result = ST_LOCK;
    for (share::TShFile* f :
         {&s.MSGIDXFILE, &s.MSGTOIDXFILE, &s.MSGTXTFILE, &s.MSGHDRFILE, &s.MSGINFOFILE}) {
        errno = 0;
        if (!share::SHCLOSE(*f) && result == 0) result = errno ? static_cast<std::uint16_t>(errno) : 6;
    }
    s.OPENED = false;
    s.LOCKED = false;
    return result;
}

bool THudsonMsgBase::read_info() {
    THudsonMsgState& s = *MSGREC;
    std::uint8_t buf[INFO_SIZE];
    std::uint16_t got = 0;
    if (!share::SHSEEKFILE(s.MSGINFOFILE, 0) || !share::SHREAD(s.MSGINFOFILE, buf, 1, got) ||
        got != 1)
        return false;
    s.MSGINFO = decode_info(buf);
    return true;
}

bool THudsonMsgBase::write_info() {
    THudsonMsgState& s = *MSGREC;
    std::uint8_t buf[INFO_SIZE];
    encode_info(s.MSGINFO, buf);
    return share::SHSEEKFILE(s.MSGINFOFILE, 0) && share::SHWRITE(s.MSGINFOFILE, buf, 1);
}

bool THudsonMsgBase::LOCKMSGBASE() {
    THudsonMsgState& s = *MSGREC;
    if (s.LOCKED) return true;
    if (!s.OPENED) return false;
    // SHLOCK already counts "locking not supported" as success.
    const bool locked = share::SHLOCK(s.MSGINFOFILE, LOCK_START, LOCK_LENGTH) == 0;
    // Counters changed by other programs are taken over; a lock whose
    // counters cannot be read is given back at once.
    s.LOCKED = locked && read_info();
    if (locked && !s.LOCKED) share::UNLOCKFILE(s.MSGINFOFILE, LOCK_START, LOCK_LENGTH);
    return s.LOCKED;
}

bool THudsonMsgBase::UNLOCKMSGBASE() {
    THudsonMsgState& s = *MSGREC;
    if (!s.LOCKED) return true;
    const bool written = write_info();
    const std::uint16_t u = share::UNLOCKFILE(s.MSGINFOFILE, LOCK_START, LOCK_LENGTH);
    s.LOCKED = false;
    return written && (u == 0 || u == share::ERR_NO_LOCKING);
}

// Gives the lock back without writing the counters (after a failed addition).
void THudsonMsgBase::release_lock() {
    THudsonMsgState& s = *MSGREC;
    if (!s.LOCKED) return;
    share::UNLOCKFILE(s.MSGINFOFILE, LOCK_START, LOCK_LENGTH);
    s.LOCKED = false;
}

}  // namespace quilt
