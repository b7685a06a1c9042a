// Squish back end: work area, naming, opening and creating a base, the base
// header, the lock, and the setters of a new message.
#include "msgbase/squish/squish.h"

#include <filesystem>
#include <new>
#include <system_error>

#include "util/binio.h"
#include "util/dosdate.h"
#include "util/fsys.h"
#include "util/generalp.h"

namespace quilt {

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

bool TSquishMsgBase::write_data(std::uint32_t pos, const std::uint8_t* buf, std::size_t n) {
    auto& s = *SQINFO;
    if (pos > 0x7FFFFFFFu) {
        s.ERROR = k_sq_err_damaged;
        return false;
    }
    const TIoError err = share::write_at(s.SQDFILE, buf, n, pos);
    if (!ok(err)) {
        note_write_error(err);
        return false;
    }
    const std::int64_t end = static_cast<std::int64_t>(pos) + static_cast<std::int64_t>(n);
    if (end > s.sqd_size) s.sqd_size = end;
    return true;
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
    s.SQIFILE.MODE = share::MODE_RW_DENYNONE;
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
    s.SQDFILE.MODE = share::MODE_RW_DENYNONE;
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
        return MSGST_NOT_FOUND;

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
        f.MODE = share::MODE_RW_DENYNONE;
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
    s.base_dirty = false;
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
    if (!write_data(0, s.base_raw.data(), s.SQBSIZE)) return false;
    s.base_dirty = false;
    return true;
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
    return release_lock(true);
}

// Gives the lock back, writing back what changed first, or, when the change
// was abandoned, re-reading the header and index so that memory matches the
// files. False when a write failed, under this lock or now, or the unlock
// itself failed.
bool TSquishMsgBase::release_lock(bool write_back) {
    auto& s = *SQINFO;
    bool good = true;
    if (write_back) {
        // The index records first: a record past the count is harmless, a
        // count past the records waits for a writer that never comes. The
        // index is cut only once the header no longer counts the records.
        good = write_index_records();
        if (s.base_dirty) good = WRITEBASE() && good;
        good = good && cut_index();
    } else {
        const std::uint16_t keep = s.ERROR;
        READBASE();
        READIDX();
        s.FREELOADED = false;
        s.ERROR = keep;
    }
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
