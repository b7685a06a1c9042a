// Squish back end: work area, naming, opening and creating a base, the base
// header, the lock, the writes of a change and their undoing, and the
// setters of a new message.
#include "msgbase/squish/squish.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "util/binio.h"
#include "util/dosdate.h"
#include "util/fsys.h"
#include "util/generalp.h"

namespace quilt {

TIoError (*sq_write_hook)() = nullptr;

bool TSquishMsgBase::INIT() {
    SQINFO.reset(new (std::nothrow) TSquishState);
    FREEARRAY.reset(new (std::nothrow) std::array<TSqFreeEntry, k_sq_max_free>{});
    if (!SQINFO || !FREEARRAY) {
        SQINFO.reset();
        FREEARRAY.reset();
        return false;
    }
    return true;
}

// DONE: closes what is open; nothing is written and no lock released by
// hand (closing the data file drops the lock with it).
TSquishMsgBase::~TSquishMsgBase() {
    if (!SQINFO) return;
    SQDCLOSE();
    SQICLOSE();
}

const std::string& TSquishMsgBase::path() const {
    static const std::string none;
    return SQINFO ? SQINFO->FN : none;
}

void TSquishMsgBase::SETMSGPATH(std::string_view ST) {
    if (!SQINFO) return;
    std::string fn(ST);
    std::string upper = UPSTR(fn);
    std::size_t cut = upper.find(".SQD");
    if (cut != std::string::npos) fn.resize(cut);
    // A base named without its extension still carries the separator the
    // configuration reader appends to the setting.
    while (fn.size() > 1 && fn.back() == '/') fn.pop_back();
    if (!fn.empty() && fn.front() != '/') {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (!ec) fn = ADDDIRSEP(cwd.string()) + fn;
    }
    SQINFO->FN = fn;
}

// FN + ext, or the existing file whose name differs from it only in case.
std::string TSquishMsgBase::file_name(std::string_view ext) const {
    std::string exact = SQINFO->FN + std::string(ext);
    std::string found = fsys::find_nocase(exact);
    return found.empty() ? exact : found;
}

bool TSquishMsgBase::read_data(std::uint32_t pos, std::uint8_t* buf, std::size_t n) {
    auto& s = *SQINFO;
    std::size_t got = 0;
    const TIoError err = share::read_at(s.SQDFILE, buf, n, pos, got);
    if (!ok(err)) {
        s.ERROR = io_status(err);
        return false;
    }
    if (got != n) {
        s.ERROR = k_sq_err_damaged;
        return false;
    }
    return true;
}

void TSquishMsgBase::note_write_error(TIoError e) {
    auto& s = *SQINFO;
    s.ERROR = io_status(e);
    if (ok(s.write_error)) s.write_error = e;
}

namespace {

// The one place a write or size change reaches the files of a base.
TIoError hooked_write(share::TShFile& f, const std::uint8_t* buf, std::size_t n, std::int64_t at) {
    const TIoError err = sq_write_hook ? sq_write_hook() : TIoError::none;
    return ok(err) ? share::write_at(f, buf, n, at) : err;
}

TIoError hooked_size(share::TShFile& f, std::int64_t size) {
    const TIoError err = sq_write_hook ? sq_write_hook() : TIoError::none;
    return ok(err) ? share::set_size(f, size) : err;
}

}  // namespace

// Writes n bytes at `at` of the index file or the data file. Inside a
// change the bytes it replaces are kept first (those past the data file's
// size at the start of the change need not be: undoing cuts them away).
bool TSquishMsgBase::put_bytes(bool index, std::int64_t at, const std::uint8_t* buf, std::size_t n) {
    auto& s = *SQINFO;
    share::TShFile& f = index ? s.SQIFILE : s.SQDFILE;
    if (at < 0 || at + static_cast<std::int64_t>(n) > 0x7FFFFFFF) {
        s.ERROR = k_sq_err_damaged;
        return false;
    }
    std::int64_t keep = static_cast<std::int64_t>(n);
    if (!index) keep = std::min(keep, std::max<std::int64_t>(0, s.change_sqd_size - at));
    if (s.in_change && keep > 0) {
        TSqUndo u;
        u.index = index;
        u.at = at;
        try {
            u.old.resize(static_cast<std::size_t>(keep));
            if (s.undo.size() == s.undo.capacity()) s.undo.reserve(2 * s.undo.size() + 8);
        } catch (const std::bad_alloc&) {
            s.ERROR = k_sq_err_no_undo;
            return false;
        }
        std::size_t got = 0;
        const TIoError err = share::read_at(f, u.old.data(), u.old.size(), at, got);
        if (!ok(err)) {
            s.ERROR = io_status(err);
            return false;
        }
        u.old.resize(got);
        if (got > 0) s.undo.push_back(std::move(u));
    }
    const TIoError err = hooked_write(f, buf, n, at);
    if (!ok(err)) {
        note_write_error(err);
        return false;
    }
    const std::int64_t end = at + static_cast<std::int64_t>(n);
    if (!index && end > s.sqd_size) s.sqd_size = end;
    return true;
}

bool TSquishMsgBase::write_data(std::uint32_t pos, const std::uint8_t* buf, std::size_t n) {
    return put_bytes(false, pos, buf, n);
}

bool TSquishMsgBase::cut_file(bool index, std::int64_t size) {
    auto& s = *SQINFO;
    const TIoError err = hooked_size(index ? s.SQIFILE : s.SQDFILE, size);
    if (!ok(err)) {
        note_write_error(err);
        return false;
    }
    if (!index) refresh_size();
    return true;
}

// Starts a change: true when this call began it, false when it joins the
// change already in progress (whose owner finishes it).
bool TSquishMsgBase::begin_change() {
    auto& s = *SQINFO;
    if (s.in_change) return false;
    s.in_change = true;
    s.undo.clear();
    refresh_size();
    s.change_sqd_size = s.sqd_size;
    s.change_sqi_records = std::max(0, share::SHFILESIZE(s.SQIFILE));
    s.change_sqi_whole = static_cast<std::uint32_t>(s.change_sqi_records) >= s.SQBASE.NUMMSG;
    return true;
}

// Ends the change its owner began: kept when `good`, undone otherwise.
// Returns `good`.
bool TSquishMsgBase::finish_change(bool own, bool good) {
    if (!own) return good;
    auto& s = *SQINFO;
    if (good) {
        s.undo.clear();
        s.in_change = false;
    } else {
        undo_change();
    }
    return good;
}

// Puts back, last first, every byte the change replaced, and cuts the data
// file, and the index file when no other writer can be filling in a record
// past its old end, to their sizes before the change. A write that fails
// here leaves steps of the change in place; the order of the steps makes
// that a state the next change repairs. ERROR keeps the first failure.
void TSquishMsgBase::undo_change() {
    auto& s = *SQINFO;
    const std::uint16_t keep = s.ERROR;
    for (auto it = s.undo.rbegin(); it != s.undo.rend(); ++it) {
        share::TShFile& f = it->index ? s.SQIFILE : s.SQDFILE;
        const TIoError err = hooked_write(f, it->old.data(), it->old.size(), it->at);
        if (!ok(err)) note_write_error(err);
    }
    if (share::SHFILESIZE(s.SQDFILE) > s.change_sqd_size) (void)cut_file(false, s.change_sqd_size);
    if (s.change_sqi_whole && share::SHFILESIZE(s.SQIFILE) > s.change_sqi_records)
        (void)cut_file(true, std::int64_t{s.change_sqi_records} * k_sq_idx_size);
    s.undo.clear();
    s.in_change = false;
    resync();
    s.ERROR = keep;
}

// Memory back in step with the files: header, index and size re-read, the
// free chain to be walked again.
void TSquishMsgBase::resync() {
    auto& s = *SQINFO;
    const std::uint16_t keep = s.ERROR;
    const bool removed = s.idx_removed;
    refresh_size();
    READBASE();
    READIDX();
    s.FREELOADED = false;
    s.idx_removed = removed;
    s.ERROR = keep;
}

void TSquishMsgBase::refresh_size() {
    auto& s = *SQINFO;
    s.sqd_size = s.SQDOPENED ? share::SHFILESIZE(s.SQDFILE) : 0;
    if (s.sqd_size < 0) s.sqd_size = 0;
}

std::uint16_t TSquishMsgBase::SQIOPEN() {
    if (!SQINFO) return k_sq_err_not_open;
    auto& s = *SQINFO;
    if (s.SQIOPENED) return 0;
    s.SQIFILE.MODE = share::k_mode_rw_denynone;
    TIoError err = share::SHASSIGN(s.SQIFILE, file_name(".sqi"));
    if (ok(err)) err = share::SHRESET(s.SQIFILE, k_sq_idx_size);
    if (!ok(err)) return io_status(err);
    s.SQIOPENED = true;
    return 0;
}

std::uint16_t TSquishMsgBase::SQDOPEN() {
    if (!SQINFO) return k_sq_err_not_open;
    auto& s = *SQINFO;
    if (s.SQDOPENED) return 0;
    s.SQDFILE.MODE = share::k_mode_rw_denynone;
    TIoError err = share::SHASSIGN(s.SQDFILE, file_name(".sqd"));
    if (ok(err)) err = share::SHRESET(s.SQDFILE, 1);
    if (!ok(err)) return io_status(err);
    s.SQDOPENED = true;
    refresh_size();
    std::uint8_t len_bytes[2] = {0, 0};
    s.ERROR = 0;
    if (!read_data(0, len_bytes, 2)) {
        const std::uint16_t rc = s.ERROR;
        SQDCLOSE();
        return rc;
    }
    std::uint16_t len = binio::get16(len_bytes);
    if (len == 0) len = k_sq_base_size;
    // A header shorter than its own fields is as unusable as an overlong one.
    if (len > k_sq_base_max || len < k_sq_base_size) {
        SQDCLOSE();
        return k_sq_err_header_len;
    }
    s.SQBSIZE = len;
    READBASE();
    if (s.ERROR != 0) {
        const std::uint16_t rc = s.ERROR;
        SQDCLOSE();
        return rc;
    }
    return 0;
}

void TSquishMsgBase::SQDCLOSE() {
    if (!SQINFO) return;
    auto& s = *SQINFO;
    (void)s.base_lock.release();
    if (s.SQDOPENED) (void)share::SHCLOSE(s.SQDFILE);
    s.SQDOPENED = false;
    s.LOCKED = false;
}

void TSquishMsgBase::SQICLOSE() {
    if (!SQINFO) return;
    auto& s = *SQINFO;
    if (s.SQIOPENED) (void)share::SHCLOSE(s.SQIFILE);
    s.SQIOPENED = false;
}

std::uint16_t TSquishMsgBase::OPENMSGBASE() {
    if (!SQINFO) return k_sq_err_not_open;
    auto& s = *SQINFO;
    std::uint16_t rc = SQIOPEN();
    if (rc != 0) return rc;
    rc = SQDOPEN();
    if (rc != 0) {
        SQICLOSE();
        return rc;
    }
    s.ERROR = 0;
    READIDX();
    if (s.ERROR != 0) {
        rc = s.ERROR;
        SQDCLOSE();
        SQICLOSE();
        return rc;
    }
    s.CURRIDX = 0;
    return 0;
}

std::uint16_t TSquishMsgBase::CLOSEMSGBASE() {
    if (!SQINFO) return 0;
    SQDCLOSE();
    SQICLOSE();
    return 0;
}

std::uint16_t TSquishMsgBase::CREATEMSGBASE(std::uint16_t MAXMSG, std::uint16_t MAXDAYS) {
    if (!SQINFO) return k_sq_err_not_open;
    auto& s = *SQINFO;
    if (s.SQDOPENED) return k_sq_err_base_open;
    std::size_t slash = s.FN.rfind('/');
    if (slash != std::string::npos && slash > 0 && !share::MAKEPATH(s.FN.substr(0, slash)))
        return k_status_not_found;

    TSqBaseHeader h;
    h.LEN = k_sq_base_size;
    h.SQHDRSIZE = k_sq_frame_size;
    h.UID = 1;
    h.BASE = s.FN.substr(0, 77);
    h.MAXMSG = MAXMSG;
    h.KEEPDAYS = MAXDAYS;
    h.ENDFRAME = k_sq_base_size;
    std::array<std::uint8_t, k_sq_base_size> raw{};
    encode_base(h, raw.data());

    // Each file is made anew: a header written over an old, longer data file
    // would leave its frames behind an empty index.
    auto make = [](const std::string& name, const std::uint8_t* data, std::uint16_t n) {
        share::TShFile f;
        f.MODE = share::k_mode_rw_denynone;
        TIoError err = share::SHASSIGN(f, name);
        if (ok(err)) err = share::SHREWRITE(f, 1);
        if (!ok(err)) return err;
        if (n > 0) err = share::SHWRITE(f, data, n);
        const TIoError closed = share::SHCLOSE(f);
        return ok(err) ? closed : err;
    };
    TIoError err = make(s.FN + ".sqd", raw.data(), k_sq_base_size);
    if (ok(err)) err = make(s.FN + ".sqi", nullptr, 0);
    if (ok(err)) err = make(s.FN + ".sql", nullptr, 0);
    return io_status(err);
}

bool TSquishMsgBase::MSGBASEEXISTS() {
    return SQINFO && FILEEXIST(file_name(".sqd"));
}

void TSquishMsgBase::READBASE() {
    if (!SQINFO) return;
    auto& s = *SQINFO;
    s.base_raw.fill(0);
    s.SQBASE = TSqBaseHeader{};
    if (!s.SQDOPENED) {
        s.ERROR = k_sq_err_not_open;
        return;
    }
    if (!read_data(0, s.base_raw.data(), s.SQBSIZE)) return;
    s.SQBASE = decode_base(s.base_raw.data());
    if (s.SQBASE.SQHDRSIZE == 0) s.SQBASE.SQHDRSIZE = s.SQFSIZE;
    s.SQFSIZE = s.SQBASE.SQHDRSIZE;
}

bool TSquishMsgBase::WRITEBASE() {
    if (!SQINFO) return false;
    auto& s = *SQINFO;
    if (!s.SQDOPENED) {
        s.ERROR = k_sq_err_not_open;
        return false;
    }
    encode_base(s.SQBASE, s.base_raw.data());
    return write_data(0, s.base_raw.data(), s.SQBSIZE);
}

bool TSquishMsgBase::LOCKMSGBASE() {
    if (!SQINFO) return false;
    auto& s = *SQINFO;
    if (s.LOCKED) return true;
    s.lock_error = s.SQDOPENED ? s.base_lock.acquire(s.SQDFILE, 0, 1) : TIoError::invalid;
    s.LOCKED = ok(s.lock_error);
    if (s.LOCKED) s.write_error = TIoError::none;
    if (s.SQDOPENED) {
        refresh_size();
        READBASE();
        READIDX();
    }
    s.FREELOADED = false;
    return s.LOCKED;
}

bool TSquishMsgBase::UNLOCKMSGBASE() {
    if (!SQINFO || !SQINFO->LOCKED) return true;
    return release_lock();
}

// Gives the lock back after cutting the index file to the count when
// messages were removed (each change has written everything else already).
// False when a write failed, under this lock or now, or the unlock itself
// failed.
bool TSquishMsgBase::release_lock() {
    auto& s = *SQINFO;
    if (s.in_change) undo_change();
    bool good = cut_index();
    const TIoError unlocked = s.base_lock.release();
    s.LOCKED = false;
    if (!ok(unlocked) && good) {
        s.ERROR = io_status(unlocked);
        good = false;
    }
    return good && ok(s.write_error);
}

// ---- The message being written ----------------------------------------------

void TSquishMsgBase::STARTNEWMSG() {
    if (!SQINFO) return;
    auto& s = *SQINFO;
    s.MSGHDR = TSqMsgHeader{};
    s.FRAME = TSqFrameHeader{};
    s.TXTCTR = 0;
    s.control_len = 0;
    s.STRDATE.clear();
    s.STRTIME.clear();
}

void TSquishMsgBase::SETFROM(std::string_view NAME) {
    if (SQINFO) SQINFO->MSGHDR.MSGFROM = std::string(NAME.substr(0, 34));
}
void TSquishMsgBase::SETTO(std::string_view NAME) {
    if (SQINFO) SQINFO->MSGHDR.MSGTO = std::string(NAME.substr(0, 34));
}
void TSquishMsgBase::SETSUBJ(std::string_view STR) {
    if (SQINFO) SQINFO->MSGHDR.SUBJ = std::string(STR.substr(0, 71));
}
void TSquishMsgBase::SETORIG(const TMsgAddr& A) {
    if (SQINFO) SQINFO->MSGHDR.ORIG = TSqAddr{A.ZONE, A.NET, A.NODE, A.POINT};
}
void TSquishMsgBase::SETDEST(const TMsgAddr& A) {
    if (SQINFO) SQINFO->MSGHDR.DEST = TSqAddr{A.ZONE, A.NET, A.NODE, A.POINT};
}
void TSquishMsgBase::SETREFER(std::int32_t SREFER) {
    if (SQINFO) SQINFO->MSGHDR.REPLYTO = static_cast<std::uint32_t>(SREFER);
}
void TSquishMsgBase::SETSEEALSO(std::int32_t SALSO) {
    if (SQINFO) SQINFO->MSGHDR.REPLIES[0] = static_cast<std::uint32_t>(SALSO);
}
void TSquishMsgBase::SETDATE(std::string_view SDATE) {
    if (SQINFO) SQINFO->STRDATE = std::string(SDATE.substr(0, 8));
}
void TSquishMsgBase::SETTIME(std::string_view STIME) {
    if (SQINFO) SQINFO->STRTIME = std::string(STIME.substr(0, 8));
}
void TSquishMsgBase::SETATTR(std::uint32_t BIT, bool ON) {
    if (!SQINFO) return;
    if (ON)
        SQINFO->MSGHDR.ATTR |= BIT;
    else
        SQINFO->MSGHDR.ATTR &= ~BIT;
}

void TSquishMsgBase::DOCHAR(char CH) {
    if (!SQINFO) return;
    auto& s = *SQINFO;
    if (s.TXTCTR < k_sq_max_text) s.MSGCHARS[s.TXTCTR++] = static_cast<std::uint8_t>(CH);
}
void TSquishMsgBase::DOSTRING(std::string_view STR) {
    for (char c : STR) DOCHAR(c);
}
void TSquishMsgBase::DOSTRINGLN(std::string_view STR) {
    DOSTRING(STR);
    DOCHAR('\r');
}

void TSquishMsgBase::DOKLUDGELN(std::string_view STR) {
    if (!SQINFO) return;
    auto& s = *SQINFO;
    if (!STR.empty() && STR.front() == '\x01') STR.remove_prefix(1);
    while (!STR.empty() && (STR.back() == '\r' || STR.back() == '\n')) STR.remove_suffix(1);
    // Room is kept for the NUL that ends the area.
    if (s.control_len + 1u + STR.size() + 1u > k_sq_max_control) return;
    s.control[s.control_len++] = 0x01;
    for (char c : STR) s.control[s.control_len++] = static_cast<std::uint8_t>(c);
}

std::int32_t TSquishMsgBase::GETBEGINFRAME() {
    return SQINFO ? static_cast<std::int32_t>(SQINFO->SQBASE.BEGINFRAME) : 0;
}
std::int32_t TSquishMsgBase::GETHIGHWATER() {
    return SQINFO ? static_cast<std::int32_t>(SQINFO->SQBASE.HIGHWATER) : 0;
}
std::int32_t TSquishMsgBase::GETHIGHMSGNUM() {
    return SQINFO ? static_cast<std::int32_t>(SQINFO->SQBASE.UID) - 1 : 0;
}

}  // namespace quilt
