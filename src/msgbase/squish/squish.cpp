// Squish back end: work area, naming, opening and creating a base, the base
// header and the index, the lock, and the setters of a new message.
#include <unistd.h>

#include <new>
#include <system_error>
#include <filesystem>

#include "msgbase/squish/squish.h"
#include "util/binio.h"
#include "util/fsys.h"
#include "util/generalp.h"

namespace quilt {

bool TSquishMsgBase::INIT() {
    try {
        SQINFO = std::make_unique<TSquishState>();
        SQINFO->MSGCHARS.assign(SQ_MAXTEXT, 0);
        FREEARRAY.assign(SQ_MAXFREE, TSqFreeEntry{});
    } catch (const std::bad_alloc&) {
        SQINFO.reset();
        FREEARRAY.clear();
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

bool TSquishMsgBase::read_at(std::uint32_t pos, std::uint8_t* buf, std::uint16_t n) {
    auto& s = *SQINFO;
    if (!share::SHSEEKFILE(s.SQDFILE, static_cast<std::int32_t>(pos))) {
        s.ERROR = SQERR_DAMAGED;
        return false;
    }
    std::uint16_t got = 0;
    if (!share::SHREAD(s.SQDFILE, buf, n, got)) {
        s.ERROR = share::FILEERROR;
        return false;
    }
    if (got != n) {
        s.ERROR = SQERR_DAMAGED;
        return false;
    }
    return true;
}

bool TSquishMsgBase::write_at(std::uint32_t pos, const std::uint8_t* buf, std::uint16_t n) {
    auto& s = *SQINFO;
    if (pos > 0x7FFFFFFFu || !share::SHSEEKFILE(s.SQDFILE, static_cast<std::int32_t>(pos))) {
        s.ERROR = SQERR_DAMAGED;
        return false;
    }
    if (!share::SHWRITE(s.SQDFILE, buf, n)) {
        s.ERROR = share::FILEERROR ? share::FILEERROR : SQERR_DAMAGED;
        return false;
    }
    if (static_cast<std::int64_t>(pos) + n > s.sqd_size) s.sqd_size = static_cast<std::int64_t>(pos) + n;
    return true;
}

void TSquishMsgBase::refresh_size() {
    auto& s = *SQINFO;
    s.sqd_size = s.SQDOPENED ? share::SHFILESIZE(s.SQDFILE) : 0;
    if (s.sqd_size < 0) s.sqd_size = 0;
}

std::uint16_t TSquishMsgBase::SQIOPEN() {
    auto& s = *SQINFO;
    if (s.SQIOPENED) return 0;
    s.SQIFILE.MODE = share::MODE_RW_DENYNONE;
    if (!share::SHASSIGN(s.SQIFILE, file_name(".sqi")) || !share::SHRESET(s.SQIFILE, SQ_IDX_SIZE))
        return share::FILEERROR ? share::FILEERROR : share::ERR_NOT_FOUND;
    s.SQIOPENED = true;
    return 0;
}

std::uint16_t TSquishMsgBase::SQDOPEN() {
    auto& s = *SQINFO;
    if (s.SQDOPENED) return 0;
    s.SQDFILE.MODE = share::MODE_RW_DENYNONE;
    if (!share::SHASSIGN(s.SQDFILE, file_name(".sqd")) || !share::SHRESET(s.SQDFILE, 1))
        return share::FILEERROR ? share::FILEERROR : share::ERR_NOT_FOUND;
    s.SQDOPENED = true;
    refresh_size();
    std::uint8_t len_bytes[2] = {0, 0};
    s.ERROR = 0;
    if (!read_at(0, len_bytes, 2)) {
        std::uint16_t err = s.ERROR;
        SQDCLOSE();
        return err;
    }
    std::uint16_t len = binio::get16(len_bytes);
    if (len == 0) len = SQ_BASE_SIZE;
    // A header shorter than its own fields is as unusable as an overlong one.
    if (len > SQ_BASE_MAXSIZE || len < SQ_BASE_SIZE) {
        SQDCLOSE();
        return SQERR_HDRLEN;
    }
    s.SQBSIZE = len;
    READBASE();
    if (s.ERROR != 0) {
        std::uint16_t err = s.ERROR;
        SQDCLOSE();
        return err;
    }
    return 0;
}

void TSquishMsgBase::SQDCLOSE() {
    auto& s = *SQINFO;
    if (s.SQDOPENED) share::SHCLOSE(s.SQDFILE);
    s.SQDOPENED = false;
    s.LOCKED = false;
}

void TSquishMsgBase::SQICLOSE() {
    auto& s = *SQINFO;
    if (s.SQIOPENED) share::SHCLOSE(s.SQIFILE);
    s.SQIOPENED = false;
}

std::uint16_t TSquishMsgBase::OPENMSGBASE() {
    if (!SQINFO) return SQERR_NOTOPEN;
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
    if (!SQINFO) return SQERR_NOTOPEN;
    auto& s = *SQINFO;
    if (s.SQDOPENED) return SQERR_OPEN;
    std::size_t slash = s.FN.rfind('/');
    if (slash != std::string::npos && slash > 0) share::MAKEPATH(s.FN.substr(0, slash));

    TSqBaseHeader h;
    h.LEN = SQ_BASE_SIZE;
    h.SQHDRSIZE = SQ_FRAME_SIZE;
    h.UID = 1;
    h.BASE = s.FN.substr(0, 77);
    h.MAXMSG = MAXMSG;
    h.KEEPDAYS = MAXDAYS;
    h.ENDFRAME = SQ_BASE_SIZE;
    std::array<std::uint8_t, SQ_BASE_SIZE> raw{};
    encode_base(h, raw.data());

    // Each file is made anew: a header written over an old, longer data file
    // would leave its frames behind an empty index.
    auto make = [](const std::string& name, const std::uint8_t* data, std::uint16_t n) {
        share::TShFile f;
        f.MODE = share::MODE_RW_DENYNONE;
        if (!share::SHASSIGN(f, name) || !share::SHREWRITE(f, 1)) return share::FILEERROR ? share::FILEERROR : share::ERR_ACCESS;
        std::uint16_t rc = 0;
        if (n > 0 && !share::SHWRITE(f, data, n)) rc = share::FILEERROR;
        if (!share::SHCLOSE(f) && rc == 0) rc = share::ERR_ACCESS;
        return rc;
    };
    std::uint16_t rc = make(s.FN + ".sqd", raw.data(), SQ_BASE_SIZE);
    if (rc == 0) rc = make(s.FN + ".sqi", nullptr, 0);
    if (rc == 0) rc = make(s.FN + ".sql", nullptr, 0);
    return rc;
}

bool TSquishMsgBase::MSGBASEEXISTS() { return SQINFO && FILEEXIST(file_name(".sqd")); }

void TSquishMsgBase::READBASE() {
    auto& s = *SQINFO;
    s.base_raw.fill(0);
    if (!s.SQDOPENED) {
        s.ERROR = SQERR_NOTOPEN;
        return;
    }
    if (!read_at(0, s.base_raw.data(), s.SQBSIZE)) return;
    s.SQBASE = decode_base(s.base_raw.data());
    if (s.SQBASE.SQHDRSIZE == 0) s.SQBASE.SQHDRSIZE = s.SQFSIZE;
    s.SQFSIZE = s.SQBASE.SQHDRSIZE;
}

bool TSquishMsgBase::WRITEBASE() {
    auto& s = *SQINFO;
    if (!s.SQDOPENED) return false;
    encode_base(s.SQBASE, s.base_raw.data());
    return write_at(0, s.base_raw.data(), s.SQBSIZE);
}

void TSquishMsgBase::READIDX() {
    auto& s = *SQINFO;
    INDEXREAD = true;
    SQIDX.clear();
    s.SQIALLOC = 0;
    s.idx_loaded = 0;
    if (!s.SQIOPENED) {
        s.ERROR = SQERR_NOTOPEN;
        return;
    }
    std::int32_t records = share::SHFILESIZE(s.SQIFILE);
    if (records < 0) {
        s.ERROR = SQERR_IDXPOS;
        return;
    }
    std::uint32_t alloc = static_cast<std::uint32_t>(records) + SQ_IDX_SPARE;
    if (alloc > SQ_MAXIDX) alloc = SQ_MAXIDX;
    std::vector<std::uint8_t> raw;
    try {
        SQIDX.assign(alloc, TSqIndexRec{});
        raw.assign(static_cast<std::size_t>(alloc) * SQ_IDX_SIZE, 0);
    } catch (const std::bad_alloc&) {
        SQIDX.clear();
        s.ERROR = SQERR_NOINDEX;
        return;
    }
    s.SQIALLOC = static_cast<std::uint16_t>(alloc);
    if (!share::SHSEEKFILE(s.SQIFILE, 0)) {
        s.ERROR = SQERR_IDXPOS;
        return;
    }
    std::uint16_t want = static_cast<std::uint16_t>(std::min<std::uint32_t>(alloc, static_cast<std::uint32_t>(records)));
    std::uint16_t got = 0;
    if (want > 0 && !share::SHREAD(s.SQIFILE, raw.data(), want, got)) {
        s.ERROR = share::FILEERROR;
        return;
    }
    for (std::uint16_t i = 0; i < got; ++i) SQIDX[i] = decode_idx(raw.data() + static_cast<std::size_t>(i) * SQ_IDX_SIZE);
    s.idx_loaded = got;
}

bool TSquishMsgBase::WRITEIDX() {
    auto& s = *SQINFO;
    if (s.SQIALLOC == 0) {
        s.ERROR = SQERR_NOINDEX;
        return false;
    }
    std::uint32_t n = s.SQBASE.NUMMSG;
    // Never cut the index below what the header counts: a header that claims
    // more messages than the index holds is left for repair, not truncated.
    if (n > s.idx_loaded || n > SQIDX.size()) {
        s.ERROR = SQERR_DAMAGED;
        return false;
    }
    if (!share::SHSEEKFILE(s.SQIFILE, 0) || !share::SHTRUNCATE(s.SQIFILE)) {
        s.ERROR = SQERR_IDXPOS;
        return false;
    }
    if (n == 0) return true;
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(n) * SQ_IDX_SIZE);
    for (std::uint32_t i = 0; i < n; ++i) encode_idx(SQIDX[i], raw.data() + static_cast<std::size_t>(i) * SQ_IDX_SIZE);
    if (!share::SHWRITE(s.SQIFILE, raw.data(), static_cast<std::uint16_t>(n))) {
        s.ERROR = share::FILEERROR ? share::FILEERROR : SQERR_IDXPOS;
        return false;
    }
    return true;
}

bool TSquishMsgBase::LOCKMSGBASE() {
    if (!SQINFO) return false;
    auto& s = *SQINFO;
    if (s.LOCKED) return true;
    s.LOCKED = s.SQDOPENED && share::SHLOCK(s.SQDFILE, 0, 1) == 0;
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
    release_lock(true);
    return true;
}

// Gives the lock back, writing the header and index first, or, when the
// change was abandoned, re-reading them so that memory matches the files.
// False when writing back failed.
bool TSquishMsgBase::release_lock(bool write_back) {
    auto& s = *SQINFO;
    bool ok = true;
    if (write_back) {
        ok = WRITEBASE();
        ok = WRITEIDX() && ok;
    } else {
        std::uint16_t keep = s.ERROR;
        READBASE();
        READIDX();
        s.FREELOADED = false;
        s.ERROR = keep;
    }
    share::UNLOCKFILE(s.SQDFILE, 0, 1);
    s.LOCKED = false;
    return ok;
}

std::vector<TSqIndexRec> TSquishMsgBase::index() const {
    if (!SQINFO) return {};
    std::uint32_t n = std::min<std::uint32_t>(SQINFO->SQBASE.NUMMSG, SQINFO->idx_loaded);
    return std::vector<TSqIndexRec>(SQIDX.begin(), SQIDX.begin() + n);
}

// ---- The message being written ----------------------------------------------

void TSquishMsgBase::STARTNEWMSG() {
    if (!SQINFO) return;
    auto& s = *SQINFO;
    s.MSGHDR = TSqMsgHeader{};
    s.FRAME = TSqFrameHeader{};
    s.TXTCTR = 0;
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
    if (s.TXTCTR < SQ_MAXTEXT) s.MSGCHARS[s.TXTCTR++] = static_cast<std::uint8_t>(CH);
}
void TSquishMsgBase::DOSTRING(std::string_view STR) {
    for (char c : STR) DOCHAR(c);
}
void TSquishMsgBase::DOSTRINGLN(std::string_view STR) {
    DOSTRING(STR);
    DOCHAR('\r');
}

std::int32_t TSquishMsgBase::GETBEGINFRAME() { return SQINFO ? static_cast<std::int32_t>(SQINFO->SQBASE.BEGINFRAME) : 0; }
std::int32_t TSquishMsgBase::GETHIGHWATER() { return SQINFO ? static_cast<std::int32_t>(SQINFO->SQBASE.HIGHWATER) : 0; }
std::int32_t TSquishMsgBase::GETHIGHMSGNUM() { return SQINFO ? static_cast<std::int32_t>(SQINFO->SQBASE.UID) - 1 : 0; }

}  // namespace quilt
