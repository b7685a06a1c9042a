// Ezycom back end: location, opening and creating an area, composing a
// message and appending it (WRITEMSG).
#include "msgbase/ezycom/ezycom.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "util/binio.h"
#include "util/fsys.h"
#include "util/generalp.h"
#include "util/strutil.h"

namespace quilt {

using namespace quilt::share;

namespace {

// Seek failures carry the DOS code "seek error".
constexpr std::uint16_t k_seek_error = 25;
// Appends to the fast index are serialised among our writers by a lock on
// this byte, far past any data (the tables themselves carry no lock).
constexpr std::int32_t k_fast_append_lock = 0x7FFFFF00;

// Opens `path` with MODE and record size through SHRESET; false when it fails.
bool open_shared(TShFile& f, const std::string& path, std::uint8_t mode, std::uint16_t recsize) {
    if (path.empty() || !SHASSIGN(f, path)) return false;
    f.MODE = mode;
    return SHRESET(f, recsize);
}

std::uint16_t error_or(std::uint16_t fallback) { return FILEERROR != 0 ? FILEERROR : fallback; }

}  // namespace

TEzyMsgBase::~TEzyMsgBase() = default;

bool TEzyMsgBase::INIT() {
    EZM.reset(new (std::nothrow) TEzyMsgState);
    return EZM != nullptr;
}

// ---- location ---------------------------------------------------------------

void TEzyMsgBase::SETMSGPATH(std::string_view ST) {
    const std::uint32_t area = number_or_zero(ST.substr(0, 4));
    EZM->MSGAREA = area >= 1 && area <= EZY_MAXAREA ? static_cast<std::uint16_t>(area) : 0;
    EZM->MSGPATH = ADDDIRSEP(ST.size() > 4 ? ST.substr(4, 110) : std::string_view());
    if (EZM->MSGAREA == 0) {
        EZM->MSGAREAPATH = "";
        return;
    }
    EZM->MSGAREAPATH =
        EZM->MSGPATH.str() + "AREA" + INTTOSTR((EZM->MSGAREA - 1) / 100 + 1) + "/";
}

std::string TEzyMsgBase::area_file(std::string_view prefix) const {
    if (EZM->MSGAREA == 0) return {};
    std::string dir = EZM->MSGAREAPATH.str();
    dir.pop_back();
    const std::string found_dir = fsys::find_nocase(dir);
    dir = (found_dir.empty() ? dir : found_dir) + "/";
    const std::string path = dir + std::string(prefix) + INTTOSTR03(EZM->MSGAREA) + ".bbs";
    const std::string found = fsys::find_nocase(path);
    return found.empty() ? path : found;
}

std::string TEzyMsgBase::base_file(std::string_view name) const {
    const std::string path = EZM->MSGPATH.str() + std::string(name);
    const std::string found = fsys::find_nocase(path);
    return found.empty() ? path : found;
}

std::string TEzyMsgBase::hdr_path() const { return area_file("MsgH"); }
std::string TEzyMsgBase::txt_path() const { return area_file("MsgT"); }
std::string TEzyMsgBase::fast_path() const { return base_file("MsgFast.Bbs"); }
std::string TEzyMsgBase::export_path() const { return base_file("MsgExprt.Bbs"); }
std::string TEzyMsgBase::count_path() const { return base_file("MsgCount.Bbs"); }

// ---- opening and creating ---------------------------------------------------

std::uint16_t TEzyMsgBase::OPENMSGBASE() {
    TEzyMsgState& s = *EZM;
    s.ERROR = 0;
    if (s.MSGAREA == 0) return s.ERROR = EZY_ERR_BADAREA;
    if (!quilt::FILEEXIST(hdr_path())) create_area(false);
    const std::string hdr = hdr_path();
    const std::string txt = txt_path();
    SHASSIGN(s.MSGHDRFILE, hdr);
    SHASSIGN(s.MSGTXTFILE, txt);
    SHASSIGN(s.MSGTXTWFILE, txt);
    s.MSGHDRFILE.MODE = MODE_RW_DENYNONE;
    if (!SHRESET(s.MSGHDRFILE, EZY_HDR_SIZE)) s.ERROR = error_or(ERR_NOT_FOUND);
    if (s.ERROR == 0) {
        s.MSGTXTFILE.MODE = MODE_RO_DENYNONE;
        if (!SHRESET(s.MSGTXTFILE, 1)) s.ERROR = error_or(ERR_NOT_FOUND);
    }
    if (s.ERROR != 0) {
        SHCLOSE(s.MSGHDRFILE);
        SHCLOSE(s.MSGTXTFILE);
    }
    return s.ERROR;
}

std::uint16_t TEzyMsgBase::CREATEMSGBASE(std::uint16_t, std::uint16_t) {
    if (EZM->MSGAREA == 0) return EZY_ERR_BADAREA;
    return create_area(true);
}

// Creates the area's two files (emptying existing ones only when asked: a
// missing area found by OPENMSGBASE must not wipe a file another writer has
// just created) and then the three tables of the base when they are missing.
// The area's subdirectory is not created. The result is that of the area
// files.
std::uint16_t TEzyMsgBase::create_area(bool empty_existing) {
    std::uint16_t result = 0;
    if (empty_existing) {
        TShFile hdr, txt;
        SHASSIGN(hdr, hdr_path());
        hdr.MODE = MODE_RW_DENYNONE;
        if (!SHREWRITE(hdr, 1)) result = error_or(ERR_NOT_FOUND);
        if (result == 0) {
            SHASSIGN(txt, txt_path());
            txt.MODE = MODE_RW_DENYNONE;
            if (!SHREWRITE(txt, 1)) result = error_or(ERR_NOT_FOUND);
        }
        SHCLOSE(hdr);
        SHCLOSE(txt);
    } else {
        // The header file is what marks an existing area, so it comes last:
        // a writer that finds it finds the text file too.
        if (create_new_file(txt_path(), nullptr, 0) != 0) result = error_or(ERR_NOT_FOUND);
        if (result == 0 && create_new_file(hdr_path(), nullptr, 0) != 0) result = error_or(ERR_NOT_FOUND);
    }
    // The tables are only made for an area that now exists, so that a
    // failed open leaves nothing behind.
    if (result != 0) return result;
    create_new_file(fast_path(), nullptr, 0);
    create_new_file(export_path(), nullptr, EZY_EXPORT_SIZE);
    create_new_file(count_path(), nullptr, EZY_COUNT_SIZE);
    return result;
}

bool TEzyMsgBase::MSGBASEEXISTS() { return EZM->MSGAREA != 0 && quilt::FILEEXIST(hdr_path()); }

std::uint16_t TEzyMsgBase::CLOSEMSGBASE() {
    SHCLOSE(EZM->MSGHDRFILE);
    SHCLOSE(EZM->MSGTXTFILE);
    SHCLOSE(EZM->MSGTXTWFILE);
    return 0;
}

// ---- composing --------------------------------------------------------------

void TEzyMsgBase::STARTNEWMSG() {
    EZM->MSGCHARS.fill(0);
    EZM->MSGHDR = TEzyMsgHdr{};
    EZM->TEXTCTR = 0;
    EZM->CRLAST = true;
}

void TEzyMsgBase::SETDEST(const TMsgAddr& ADDR) {
    EZM->MSGHDR.DESTADDR = ADDR;
    EZM->MSGHDR.DESTADDR.DOMAIN = "";
}
void TEzyMsgBase::SETORIG(const TMsgAddr& ADDR) {
    EZM->MSGHDR.ORIGADDR = ADDR;
    EZM->MSGHDR.ORIGADDR.DOMAIN = "";
}
void TEzyMsgBase::SETFROM(std::string_view NAME) { EZM->MSGHDR.MSGFROM = NAME; }
void TEzyMsgBase::SETTO(std::string_view NAME) { EZM->MSGHDR.MSGTO = NAME; }
void TEzyMsgBase::SETSUBJ(std::string_view STR) { EZM->MSGHDR.SUBJ = STR; }
void TEzyMsgBase::SETCOST(std::uint16_t SCOST) { EZM->MSGHDR.COST = SCOST; }
void TEzyMsgBase::SETREFER(std::int32_t SREFER) {
    EZM->MSGHDR.REPLYTO = static_cast<std::uint16_t>(SREFER);
}
void TEzyMsgBase::SETSEEALSO(std::int32_t SALSO) {
    EZM->MSGHDR.SEEALSO = static_cast<std::uint16_t>(SALSO);
}
void TEzyMsgBase::SETDATE(std::string_view SDATE) { EZM->STRDATE = SDATE; }
void TEzyMsgBase::SETTIME(std::string_view STIME) { EZM->STRTIME = STIME; }
void TEzyMsgBase::SETMAILTYPE(TMsgMailType MT) { EZM->MAILTYPE = MT; }

namespace {
void set_bit(std::uint8_t& field, std::uint8_t bit, bool on) {
    field = static_cast<std::uint8_t>(on ? field | bit : field & ~bit);
}
}  // namespace

void TEzyMsgBase::SETLOCAL(bool LS) { set_bit(EZM->MSGHDR.MSGATTR, EZY_MA_LOCAL, LS); }
void TEzyMsgBase::SETRCVD(bool RS) { set_bit(EZM->MSGHDR.MSGATTR, EZY_MA_RECEIVED, RS); }
void TEzyMsgBase::SETPRIV(bool PS) { set_bit(EZM->MSGHDR.MSGATTR, EZY_MA_PRIVATE, PS); }
void TEzyMsgBase::SETDELETED(bool TR) { set_bit(EZM->MSGHDR.MSGATTR, EZY_MA_DELETED, TR); }
void TEzyMsgBase::SETCRASH(bool SS) { set_bit(EZM->MSGHDR.NETATTR, EZY_NA_CRASH, SS); }
void TEzyMsgBase::SETKILLSENT(bool SS) { set_bit(EZM->MSGHDR.NETATTR, EZY_NA_KILLSENT, SS); }
void TEzyMsgBase::SETSENT(bool SS) { set_bit(EZM->MSGHDR.NETATTR, EZY_NA_SENT, SS); }
void TEzyMsgBase::SETFATTACH(bool SS) { set_bit(EZM->MSGHDR.NETATTR, EZY_NA_FATTACH, SS); }
void TEzyMsgBase::SETREQRCT(bool SS) { set_bit(EZM->MSGHDR.NETATTR, EZY_NA_RRQ, SS); }
void TEzyMsgBase::SETREQAUD(bool) {}
void TEzyMsgBase::SETRETRCT(bool SS) { set_bit(EZM->MSGHDR.NETATTR, EZY_NA_CPT, SS); }
void TEzyMsgBase::SETFILEREQ(bool SS) { set_bit(EZM->MSGHDR.NETATTR, EZY_NA_FREQ, SS); }

void TEzyMsgBase::SETECHO(bool ES) {
    if (EZM->MAILTYPE == MMTNETMAIL) set_bit(EZM->MSGHDR.MSGATTR, EZY_MA_NETPENDING, ES);
    if (EZM->MAILTYPE == MMTECHOMAIL) set_bit(EZM->MSGHDR.MSGATTR, EZY_MA_ECHOPENDING, ES);
}

void TEzyMsgBase::DOCHAR(char CH) {
    TEzyMsgState& s = *EZM;
    if (s.TEXTCTR >= static_cast<std::int32_t>(EZY_TEXTMAX)) return;
    if (CH == '\r') s.CRLAST = true;
    else if (CH != '\n') s.CRLAST = false;
    s.MSGCHARS[static_cast<std::size_t>(s.TEXTCTR++)] = CH;
}

void TEzyMsgBase::DOSTRING(std::string_view STR) {
    for (char ch : STR) DOCHAR(ch);
}

void TEzyMsgBase::DOSTRINGLN(std::string_view STR) {
    DOSTRING(STR);
    DOCHAR('\r');
}

// ---- writing ----------------------------------------------------------------

// Opens the text file with writing denied to others. SHRESET alone retries
// a held file only for a moment, so the open is repeated, pausing briefly,
// for up to TRIES x TRYDELAY milliseconds in all (15 s by default) before
// the area counts as busy.
bool TEzyMsgBase::open_text_for_append() {
    TShFile& f = EZM->MSGTXTWFILE;
    f.MODE = MODE_RW_DENYWRITE;
    using clock = std::chrono::steady_clock;
    const auto budget = std::chrono::milliseconds(static_cast<long>(TRIES) * TRYDELAY);
    const auto pause = std::chrono::milliseconds(TRYDELAY < 5 ? TRYDELAY : 5);
    const auto deadline = clock::now() + budget;
    for (;;) {
        if (SHRESET(f, 1)) return true;
        if (FILEERROR != ERR_ACCESS || clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
    }
}

// Steps, in order: close the text (CR unless it ends with one, then NUL);
// stamp the date; hold the text file deny-write; append the text; append the
// header; the fast index record (unless received), the export mark (when
// waiting to be exported), the count; release the text file.
std::uint16_t TEzyMsgBase::WRITEMSG() {
    TEzyMsgState& s = *EZM;
    if (!s.CRLAST) DOCHAR('\r');
    DOCHAR('\0');
    s.MSGHDR.DATE = ezy_stamp(s.STRDATE, s.STRTIME);
    s.MSGHDR.RCVDDATE = s.MSGHDR.DATE;
    if (!s.MSGHDRFILE.is_open()) return s.ERROR = EZY_ERR_NOTOPEN;

    if (!open_text_for_append()) return s.ERROR = ERR_ACCESS;
    s.ERROR = 0;
    s.MSGHDR.TXTSTART = SHFILESIZE(s.MSGTXTWFILE);
    if (s.MSGHDR.TXTSTART < 0 || !SHSEEKFILE(s.MSGTXTWFILE, s.MSGHDR.TXTSTART))
        s.ERROR = k_seek_error;
    s.MSGHDR.TXTLEN = s.TEXTCTR;
    if (s.ERROR == 0 &&
        !SHWRITE(s.MSGTXTWFILE, s.MSGCHARS.data(), static_cast<std::uint16_t>(s.TEXTCTR)))
        s.ERROR = error_or(k_seek_error);
    // The header goes after the last whole record: a record left half
    // written by an earlier failure is overwritten, so the numbering stays
    // right.
    const std::int32_t records = SHFILESIZE(s.MSGHDRFILE);
    if (s.ERROR == 0 && (records < 0 || !SHSEEKFILE(s.MSGHDRFILE, records)))
        s.ERROR = k_seek_error;
    if (s.ERROR == 0) {
        TEzyHdrBytes bytes;
        encode_ezy_hdr(s.MSGHDR, bytes.data());
        if (!SHWRITE(s.MSGHDRFILE, bytes.data(), 1)) s.ERROR = error_or(k_seek_error);
        else s.CURRMSG = SHFILESIZE(s.MSGHDRFILE);
    }
    if (s.ERROR != 0) {
        // The text written so far stays where it is, unreferenced; the next
        // message starts after it. Other writers are let in again at once.
        SHCLOSE(s.MSGTXTWFILE);
        return s.ERROR;
    }
    if ((s.MSGHDR.MSGATTR & EZY_MA_RECEIVED) == 0) add_fast_record();
    const bool waiting = (s.MAILTYPE == MMTNETMAIL && (s.MSGHDR.MSGATTR & EZY_MA_NETPENDING)) ||
                         (s.MAILTYPE == MMTECHOMAIL && (s.MSGHDR.MSGATTR & EZY_MA_ECHOPENDING));
    if (waiting) mark_export();
    bump_count();
    if (!SHCLOSE(s.MSGTXTWFILE)) s.ERROR = error_or(k_seek_error);
    return s.ERROR;
}

void TEzyMsgBase::add_fast_record() {
    TShFile f;
    // Another writer may have found the area before the process that created
    // it got round to the tables: a missing table is made here too.
    if (create_new_file(fast_path(), nullptr, 0) != 0) return;
    if (!open_shared(f, fast_path(), MODE_RW_DENYNONE, EZY_FAST_SIZE)) return;
    const bool locked = SHLOCK(f, k_fast_append_lock, 1) == 0;
    const std::int32_t end = SHFILESIZE(f);
    if (end >= 0 && SHSEEKFILE(f, end)) {
        std::array<std::uint8_t, EZY_FAST_SIZE> rec;
        encode_ezy_fast({ezy_name_crc(EZM->MSGHDR.MSGTO), EZM->MSGAREA,
                         static_cast<std::uint16_t>(EZM->CURRMSG)},
                        rec.data());
        SHWRITE(f, rec.data(), 1);
    }
    if (locked) UNLOCKFILE(f, k_fast_append_lock, 1);
    SHCLOSE(f);
}

void TEzyMsgBase::mark_export() {
    TShFile f;
    if (create_new_file(export_path(), nullptr, EZY_EXPORT_SIZE) != 0) return;
    if (!open_shared(f, export_path(), MODE_RW_DENYNONE, 1)) return;
    const std::uint8_t one = 1;
    if (SHSEEKFILE(f, EZM->MSGAREA - 1)) SHWRITE(f, &one, 1);
    SHCLOSE(f);
}

void TEzyMsgBase::bump_count() {
    TShFile f;
    if (create_new_file(count_path(), nullptr, EZY_COUNT_SIZE) != 0) return;
    if (!open_shared(f, count_path(), MODE_RW_DENYNONE, 2)) return;
    std::array<std::uint8_t, 2> counter{0, 0};
    std::uint16_t got = 0;
    if (!SHSEEKFILE(f, EZM->MSGAREA - 1) || !SHREAD(f, counter.data(), 1, got) || got != 1)
        counter = {0, 0};
    binio::put16(counter.data(), static_cast<std::uint16_t>(binio::get16(counter.data()) + 1));
    if (SHSEEKFILE(f, EZM->MSGAREA - 1)) SHWRITE(f, counter.data(), 1);
    SHCLOSE(f);
}

}  // namespace quilt
