// Hudson back end: the path setting, the names of the files, the consistency
// check, opening, creating and closing the base, and the base lock.
#include "msgbase/hudson/hudson.h"

#include <utility>

#include <new>

#include "util/fsys.h"
#include "util/generalp.h"
#include "util/strutil.h"

namespace quilt {

bool HUDSONFLUSHING = true;

using namespace hudson;

namespace {

// The first failure of several steps.
TIoError first_error(TIoError a, TIoError b) {
    return ok(a) ? b : a;
}

}  // namespace

THudsonMsgBase::~THudsonMsgBase() = default;

bool THudsonMsgBase::INIT() {
    MSGREC.reset(new (std::nothrow) THudsonMsgState);
    MSGCHARS.reset(new (std::nothrow) std::array<std::uint8_t, k_max_blocks * k_block_size>{});
    SEEKARRAY.reset(new (std::nothrow) std::array<std::uint8_t, k_seek_window * k_idx_size>{});
    if (ready()) return true;
    MSGREC.reset();
    MSGCHARS.reset();
    SEEKARRAY.reset();
    return false;
}

void THudsonMsgBase::SETMSGPATH(std::string_view ST) {
    if (!ready()) return;
    THudsonMsgState& s = *MSGREC;
    const std::uint32_t board = number_or_zero(ST.substr(0, 3));
    const std::string_view dir = ST.size() > 3 ? ST.substr(3) : std::string_view();
    const std::string path = ADDDIRSEP(dir);
    // A path that does not fit would be cut and so name another directory,
    // and a missing one would name the root: both are refused, like a board
    // number outside 1..200.
    if (board < 1 || board > k_boards || dir.empty())
        s.SETTING = k_st_bad_setting;
    else if (path.size() > k_max_msgpath)
        s.SETTING = MSGST_TOO_LONG;
    else
        s.SETTING = 0;
    s.AREA = s.SETTING == 0 ? static_cast<std::uint16_t>(board) : 0;
    s.MSGPATH = s.SETTING == 0 ? path : std::string();
    if (s.SETTING == 0 && !ok(bind_files())) s.SETTING = MSGST_INVALID;
}

// The name of the file `name` of the base: the existing file in any case,
// else the name as it is created. Where several spellings exist, the one in
// the case of the header file is used, else the one that holds the most
// data; the clash is noted for the log.
std::string THudsonMsgBase::file_path(const char* name) {
    THudsonMsgState& s = *MSGREC;
    const std::vector<TNameVariant> variants = name_variants(s.MSGPATH, name);
    const bool is_header = std::string_view(name) == k_hdr_name;
    const int pick = choose_variant(variants, name, is_header ? nullptr : &s.NAMECASE);
    if (pick < 0) return s.MSGPATH + name;
    const TNameVariant& used = variants[static_cast<std::size_t>(pick)];
    if (is_header) s.NAMECASE = name_case(used.name);
    if (variants.size() > 1) {
        std::string line = "Hudson file \"" + s.MSGPATH + used.name + "\" (" +
                           std::to_string(used.size) + " bytes) used, not";
        for (const TNameVariant& v : variants) {
            if (&v == &used) continue;
            line += " \"" + s.MSGPATH + v.name + "\" (" + std::to_string(v.size) + " bytes)";
        }
        bool noted = false;
        for (const std::string& l : s.CASECLASHES) noted = noted || l == line;
        if (!noted) s.CASECLASHES.push_back(line);
    }
    return s.MSGPATH + used.name;
}

bool THudsonMsgBase::file_present(const char* name) const {
    return !fsys::find_nocase(MSGREC->MSGPATH + name).empty();
}

// NONE: no file of the base; ALL: all five; CREATING: some, but not the info
// file, which a creator publishes last; SOME: any other mix.
THudsonMsgBase::Presence THudsonMsgBase::presence() const {
    const bool info = file_present(k_info_name);
    int present = info ? 1 : 0;
    for (const char* name : {k_hdr_name, k_txt_name, k_idx_name, k_toidx_name})
        present += file_present(name) ? 1 : 0;
    if (present == 0) return Presence::NONE;
    if (present == 5) return Presence::ALL;
    return info ? Presence::SOME : Presence::CREATING;
}

// msginfo.bbs holds exactly one record, and the header, index and to-index
// files hold the same number of records.
bool THudsonMsgBase::sizes_agree() const {
    const THudsonMsgState& s = *MSGREC;
    if (share::SIZEFILE(s.MSGINFOFILE.name) != static_cast<std::int32_t>(k_info_size)) return false;
    const std::int32_t hdr = share::SIZEFILE(s.MSGHDRFILE.name);
    const std::int32_t idx = share::SIZEFILE(s.MSGIDXFILE.name);
    const std::int32_t toidx = share::SIZEFILE(s.MSGTOIDXFILE.name);
    if (hdr < 0 || idx < 0 || toidx < 0) return false;
    const std::int32_t n = hdr / static_cast<std::int32_t>(k_hdr_size);
    return idx / static_cast<std::int32_t>(k_idx_size) == n &&
           toidx / static_cast<std::int32_t>(k_toidx_size) == n;
}

bool THudsonMsgBase::MSGBASEEXISTS() {
    return ready() && MSGREC->SETTING == 0 && presence() != Presence::NONE;
}

// Binds the five files to their names, the header file first so that the
// others follow its spelling.
TIoError THudsonMsgBase::bind_files() {
    THudsonMsgState& s = *MSGREC;
    s.NAMECASE = TNameCase::lower;
    TIoError err = share::SHASSIGN(s.MSGHDRFILE, file_path(k_hdr_name));
    err = first_error(err, share::SHASSIGN(s.MSGIDXFILE, file_path(k_idx_name)));
    err = first_error(err, share::SHASSIGN(s.MSGTOIDXFILE, file_path(k_toidx_name)));
    err = first_error(err, share::SHASSIGN(s.MSGTXTFILE, file_path(k_txt_name)));
    return first_error(err, share::SHASSIGN(s.MSGINFOFILE, file_path(k_info_name)));
}

// Creates the files of a new base. Each is published under its name only
// where none exists in any case, so two processes creating the same base at
// once never empty each other's files; the info record comes last.
std::uint16_t THudsonMsgBase::create_files() {
    const std::string& dir = MSGREC->MSGPATH;
    if (!share::MAKEPATH(dir) || !fsys::is_directory(dir)) return k_st_no_base;
    TIoError err = TIoError::none;
    for (const char* name : {k_idx_name, k_toidx_name, k_hdr_name, k_txt_name})
        err = first_error(err, share::create_new_file(dir + name, nullptr, 0));
    if (!ok(err)) return io_status(err);
    THudsonMsgInfo info;
    info.LOWMSG = 1;
    std::uint8_t buf[k_info_size];
    encode_info(info, buf);
    return io_status(share::create_new_file(dir + k_info_name, buf, k_info_size));
}

std::uint16_t THudsonMsgBase::CREATEMSGBASE(std::uint16_t, std::uint16_t) {
    if (!ready()) return MSGST_INVALID;
    if (MSGREC->SETTING != 0) return MSGREC->SETTING;
    if (presence() != Presence::NONE) return k_st_inconsistent;
    return create_files();
}

// Opens the five files in their order with mode 0x42; on any failure those
// that opened are closed again and the first failure's status is returned.
std::uint16_t THudsonMsgBase::open_files() {
    THudsonMsgState& s = *MSGREC;
    struct Item {
        share::TShFile& file;
        std::size_t recsize;
    };
    const Item items[] = {{s.MSGIDXFILE, k_idx_size},
                          {s.MSGTOIDXFILE, k_toidx_size},
                          {s.MSGTXTFILE, k_block_size},
                          {s.MSGHDRFILE, k_hdr_size},
                          {s.MSGINFOFILE, k_info_size}};
    TIoError err = TIoError::none;
    for (const Item& it : items) {
        it.file.MODE = share::MODE_RW_DENYNONE;
        err = first_error(err, share::SHRESET(it.file, static_cast<std::uint16_t>(it.recsize)));
    }
    // Nothing was written through them, so how they close does not matter.
    if (!ok(err)) (void)close_files();
    return io_status(err);
}

// Closes the five files in their order; the first failure.
TIoError THudsonMsgBase::close_files() {
    THudsonMsgState& s = *MSGREC;
    TIoError err = TIoError::none;
    for (share::TShFile* f :
         {&s.MSGIDXFILE, &s.MSGTOIDXFILE, &s.MSGTXTFILE, &s.MSGHDRFILE, &s.MSGINFOFILE})
        if (f->is_open()) err = first_error(err, share::SHCLOSE(*f));
    return err;
}

std::uint16_t THudsonMsgBase::OPENMSGBASE() {
    if (!ready()) return MSGST_INVALID;
    THudsonMsgState& s = *MSGREC;
    std::uint16_t result = 0;
    if (!s.OPENED) {
        if (s.SETTING != 0) return s.SETTING;
        Presence p = presence();
        if (p == Presence::NONE) {
            result = create_files();
            if (result != 0) return result;
        }
        // Another process may be creating the base this very moment; a base
        // that still lacks its info file after the retries counts as partial.
        const TIoError settled = share::retry_while_busy([&] {
            p = presence();
            return p == Presence::CREATING ? TIoError::busy : TIoError::none;
        });
        if (!ok(settled) || p != Presence::ALL) return k_st_inconsistent;
        s.CASECLASHES.clear();
        if (!ok(bind_files())) return MSGST_INVALID;
        result = open_files();
        if (result != 0) return result;
        // The sizes are compared under the base lock, so that a message being
        // added by another process is not mistaken for an inconsistent base.
        {
            share::TRangeLock guard;
            const TIoError locked = guard.acquire(s.MSGINFOFILE, k_lock_start, k_lock_length);
            if (!ok(locked))
                result = io_status(locked);
            else if (!sizes_agree())
                result = k_st_inconsistent;
            const TIoError released = guard.release();
            if (result == 0) result = io_status(released);
        }
        if (result != 0) {
            (void)close_files();  // nothing was written
            return result;
        }
        s.WRITEERROR = TIoError::none;
    }
    result = read_info();
    if (result != 0) {
        (void)close_files();  // nothing was written
        s.BASELOCK = share::TRangeLock();
        s.LOCKED = false;
    }
    s.OPENED = result == 0;
    return result;
}

std::uint16_t THudsonMsgBase::CLOSEMSGBASE() {
    if (!ready()) return MSGST_INVALID;
    THudsonMsgState& s = *MSGREC;
    if (!s.OPENED) return 0;
    // Counters of messages written under a caller's lock are not lost.
    TIoError err = unlock_base();
    err = first_error(err, close_files());
    s.OPENED = false;
    return io_status(err);
}

std::uint16_t THudsonMsgBase::read_info() {
    THudsonMsgState& s = *MSGREC;
    std::uint8_t buf[k_info_size];
    std::size_t got = 0;
    const TIoError err = share::read_at(s.MSGINFOFILE, buf, k_info_size, 0, got);
    if (!ok(err)) return io_status(err);
    if (got != k_info_size) return k_st_no_base;
    s.MSGINFO = decode_info(buf);
    return 0;
}

TIoError THudsonMsgBase::write_info() {
    THudsonMsgState& s = *MSGREC;
    std::uint8_t buf[k_info_size];
    encode_info(s.MSGINFO, buf);
    return share::write_at(s.MSGINFOFILE, buf, k_info_size, 0);
}

// Takes the base lock and reads the counters under it, so that counters
// changed by other programs are taken over; 0, or the status of the failure.
// A lock whose counters cannot be read is given back at once.
std::uint16_t THudsonMsgBase::lock_base() {
    THudsonMsgState& s = *MSGREC;
    if (s.LOCKED) return 0;
    if (!s.OPENED) return MSGST_INVALID;
    const TIoError err = s.BASELOCK.acquire(s.MSGINFOFILE, k_lock_start, k_lock_length);
    if (!ok(err)) return io_status(err);
    const std::uint16_t status = read_info();
    if (status != 0) {
        // A lock that cannot be given back ends with the file at CLOSEMSGBASE.
        (void)s.BASELOCK.release();
        return status;
    }
    s.LOCKED = true;
    return 0;
}

// Writes the counters and gives the lock back; none when not locked.
TIoError THudsonMsgBase::unlock_base() {
    THudsonMsgState& s = *MSGREC;
    if (!s.LOCKED) return TIoError::none;
    const TIoError written = write_info();
    const TIoError released = s.BASELOCK.release();
    s.LOCKED = false;
    return first_error(written, released);
}

bool THudsonMsgBase::LOCKMSGBASE() {
    return ready() && lock_base() == 0;
}

bool THudsonMsgBase::UNLOCKMSGBASE() {
    return ready() && ok(unlock_base());
}

std::vector<std::string> THudsonMsgBase::case_clashes() const {
    return ready() ? MSGREC->CASECLASHES : std::vector<std::string>();
}

std::vector<std::string> THudsonMsgBase::take_notices() {
    return ready() ? std::exchange(MSGREC->CASECLASHES, {}) : std::vector<std::string>();
}

TIoError THudsonMsgBase::write_error() const {
    return ready() ? MSGREC->WRITEERROR : TIoError::none;
}

void THudsonMsgBase::keep_write_error(TIoError err) {
    MSGREC->WRITEERROR = first_error(MSGREC->WRITEERROR, err);
}

}  // namespace quilt
