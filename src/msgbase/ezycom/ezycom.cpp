// Ezycom back end: location, opening and creating an area, and composing a
// message. WRITEMSG is in ezycom_write.cpp.
#include "msgbase/ezycom/ezycom.h"

#include <algorithm>
#include <new>

#include "util/generalp.h"
#include "util/strutil.h"

namespace quilt {

using namespace quilt::share;

namespace {

static_assert(k_ezy_max_base_dir + sizeof("AREA1536/") <= Text<128>::capacity,
              "the area's directory fits its field");

void set_bit(std::uint8_t& field, std::uint8_t bit, bool on) {
    field = static_cast<std::uint8_t>(on ? field | bit : field & ~bit);
}

// The name of the text file that pairs with the header file `hdr` (a path):
// the same spelling with its kind letter turned from H into T.
std::string text_spelling(const std::string& hdr) {
    std::string name = hdr.substr(hdr.rfind('/') + 1);
    if (name.size() > 3) name[3] = name[3] == 'h' ? 't' : 'T';
    return name;
}

}  // namespace

TEzyMsgBase::~TEzyMsgBase() = default;

bool TEzyMsgBase::INIT() {
    EZM.reset(new (std::nothrow) TEzyMsgState);
    return EZM != nullptr;
}

std::vector<std::string> TEzyMsgBase::take_notices() {
    std::vector<std::string> out;
    if (EZM) out.swap(EZM->notices);
    return out;
}

// ---- location ---------------------------------------------------------------

void TEzyMsgBase::SETMSGPATH(std::string_view ST) {
    if (!EZM) return;
    TEzyMsgState& s = *EZM;
    const std::uint32_t area = number_or_zero(ST.substr(0, 4));
    const std::string dir = ADDDIRSEP(ST.size() > 4 ? ST.substr(4) : std::string_view());
    s.setting_status = 0;
    if (area < 1 || area > k_ezy_max_area) s.setting_status = k_ezy_bad_area;
    else if (dir.size() > k_ezy_max_base_dir) s.setting_status = k_status_too_long;
    if (s.setting_status != 0) {
        s.MSGAREA = 0;
        s.MSGPATH = "";
        s.MSGAREAPATH = "";
        return;
    }
    s.MSGAREA = static_cast<std::uint16_t>(area);
    s.MSGPATH = dir;
    s.MSGAREAPATH = dir + ezy_area_dir_name(s.MSGAREA) + "/";
}

TEzyFound TEzyMsgBase::find_area_dir() const {
    // Of two directories whose names differ only in case, the one whose
    // header file holds messages is the area.
    return ezy_find_entry(EZM->MSGPATH.str(), ezy_area_dir_name(EZM->MSGAREA), {},
                          ezy_area_file_name('H', EZM->MSGAREA));
}

TEzyFound TEzyMsgBase::find_area_file(char kind, const std::string& dir,
                                      std::string_view prefer) const {
    return ezy_find_entry(dir, ezy_area_file_name(kind, EZM->MSGAREA), prefer);
}

TEzyFound TEzyMsgBase::find_base_file(const char* name) const {
    return ezy_find_entry(EZM->MSGPATH.str(), name);
}

std::string TEzyMsgBase::noted(const TEzyFound& found) {
    for (const auto& other : found.others)
        note("\"" + found.path + "\" and \"" + other + "\" differ only in case; using \"" +
             found.path + "\"");
    return found.path;
}

void TEzyMsgBase::note(std::string line) {
    auto& n = EZM->notices;
    if (std::find(n.begin(), n.end(), line) == n.end()) n.push_back(std::move(line));
}

bool TEzyMsgBase::usable() const { return EZM && EZM->setting_status == 0; }

std::string TEzyMsgBase::hdr_path() const {
    if (!usable()) return {};
    return find_area_file('H', find_area_dir().path + "/").path;
}

std::string TEzyMsgBase::txt_path() const {
    if (!usable()) return {};
    const std::string dir = find_area_dir().path + "/";
    return find_area_file('T', dir, text_spelling(find_area_file('H', dir).path)).path;
}

std::string TEzyMsgBase::fast_path() const {
    return usable() ? find_base_file(k_ezy_fast_name).path : "";
}
std::string TEzyMsgBase::export_path() const {
    return usable() ? find_base_file(k_ezy_export_name).path : "";
}
std::string TEzyMsgBase::count_path() const {
    return usable() ? find_base_file(k_ezy_count_name).path : "";
}

// ---- opening and creating ---------------------------------------------------

std::uint16_t TEzyMsgBase::OPENMSGBASE() {
    if (!EZM) return k_status_invalid;
    TEzyMsgState& s = *EZM;
    s.ERROR = s.setting_status;
    if (s.ERROR != 0) return s.ERROR;
    // A failure to create shows in the open of the header file below.
    if (!MSGBASEEXISTS()) (void)create_area(false);
    const std::string dir = noted(find_area_dir()) + "/";
    const std::string hdr = noted(find_area_file('H', dir));
    const std::string txt = noted(find_area_file('T', dir, text_spelling(hdr)));
    TIoError err = SHASSIGN(s.MSGHDRFILE, hdr);
    if (ok(err)) err = SHASSIGN(s.MSGTXTFILE, txt);
    if (ok(err)) err = SHASSIGN(s.MSGTXTWFILE, txt);
    s.MSGHDRFILE.MODE = k_mode_rw_denynone;
    if (ok(err)) err = SHRESET(s.MSGHDRFILE, k_ezy_hdr_size);
    s.MSGTXTFILE.MODE = k_mode_ro_denynone;
    if (ok(err)) err = SHRESET(s.MSGTXTFILE, 1);
    if (!ok(err)) {
        // The failure to report is the open's; a close of a file that never
        // opened says nothing more.
        (void)SHCLOSE(s.MSGHDRFILE);
        (void)SHCLOSE(s.MSGTXTFILE);
    }
    return s.ERROR = io_status(err);
}

std::uint16_t TEzyMsgBase::CREATEMSGBASE(std::uint16_t, std::uint16_t) {
    if (!EZM) return k_status_invalid;
    if (EZM->setting_status != 0) return EZM->setting_status;
    return create_area(true);
}

// Creates the area's two files (emptying existing ones only when asked: a
// missing area found by OPENMSGBASE must not wipe a file another writer has
// just created) and then the three tables of the base when they are missing.
// The area's subdirectory is not created. The result is the first failure.
std::uint16_t TEzyMsgBase::create_area(bool empty_existing) {
    TIoError err = TIoError::none;
    if (empty_existing) {
        for (const std::string& path : {hdr_path(), txt_path()}) {
            TShFile f;
            err = SHASSIGN(f, path);
            f.MODE = k_mode_rw_denynone;
            if (ok(err)) err = SHREWRITE(f, 1);
            const TIoError closed = f.is_open() ? SHCLOSE(f) : TIoError::none;
            if (ok(err)) err = closed;
            if (!ok(err)) break;
        }
    } else {
        // The header file is what marks an existing area, so it comes last:
        // a writer that finds it finds the text file too.
        err = create_new_file(txt_path(), nullptr, 0);
        if (ok(err)) err = create_new_file(hdr_path(), nullptr, 0);
    }
    // The tables are only made for an area that now exists, so that a
    // failed open leaves nothing behind.
    if (ok(err)) err = create_new_file(fast_path(), nullptr, 0);
    if (ok(err)) err = create_new_file(export_path(), nullptr, k_ezy_export_size);
    if (ok(err)) err = create_new_file(count_path(), nullptr, k_ezy_count_size);
    return io_status(err);
}

bool TEzyMsgBase::MSGBASEEXISTS() { return usable() && share::FILEEXIST(hdr_path()); }

std::uint16_t TEzyMsgBase::CLOSEMSGBASE() {
    if (!EZM) return k_status_invalid;
    // Every file is closed; a file that is not open is skipped. A failed
    // close (a write the file system could only refuse late) is reported.
    TIoError first = TIoError::none;
    for (TShFile* f : {&EZM->MSGHDRFILE, &EZM->MSGTXTFILE, &EZM->MSGTXTWFILE}) {
        if (!f->is_open()) continue;
        const TIoError err = SHCLOSE(*f);
        if (ok(first)) first = err;
    }
    return io_status(first);
}

// ---- composing --------------------------------------------------------------

void TEzyMsgBase::STARTNEWMSG() {
    if (!EZM) return;
    EZM->MSGCHARS.fill(0);
    EZM->MSGHDR = TEzyMsgHdr{};
    EZM->TEXTCTR = 0;
    EZM->CRLAST = true;
    EZM->export_pending = true;
}

void TEzyMsgBase::SETDEST(const TMsgAddr& ADDR) {
    if (!EZM) return;
    EZM->MSGHDR.DESTADDR = ADDR;
    EZM->MSGHDR.DESTADDR.DOMAIN = "";
}
void TEzyMsgBase::SETORIG(const TMsgAddr& ADDR) {
    if (!EZM) return;
    EZM->MSGHDR.ORIGADDR = ADDR;
    EZM->MSGHDR.ORIGADDR.DOMAIN = "";
}
void TEzyMsgBase::SETFROM(std::string_view NAME) {
    if (EZM) EZM->MSGHDR.MSGFROM = NAME;
}
void TEzyMsgBase::SETTO(std::string_view NAME) {
    if (EZM) EZM->MSGHDR.MSGTO = NAME;
}
void TEzyMsgBase::SETSUBJ(std::string_view STR) {
    if (EZM) EZM->MSGHDR.SUBJ = STR;
}
void TEzyMsgBase::SETCOST(std::uint16_t SCOST) {
    if (EZM) EZM->MSGHDR.COST = SCOST;
}
void TEzyMsgBase::SETREFER(std::int32_t SREFER) {
    if (EZM) EZM->MSGHDR.REPLYTO = static_cast<std::uint16_t>(SREFER);
}
void TEzyMsgBase::SETSEEALSO(std::int32_t SALSO) {
    if (EZM) EZM->MSGHDR.SEEALSO = static_cast<std::uint16_t>(SALSO);
}
void TEzyMsgBase::SETDATE(std::string_view SDATE) {
    if (EZM) EZM->STRDATE = SDATE;
}
void TEzyMsgBase::SETTIME(std::string_view STIME) {
    if (EZM) EZM->STRTIME = STIME;
}
void TEzyMsgBase::SETMAILTYPE(TMsgMailType MT) {
    if (EZM) EZM->MAILTYPE = MT;
}

void TEzyMsgBase::set_attr(std::uint8_t TEzyMsgHdr::*field, std::uint8_t bit, bool on) {
    if (EZM) set_bit(EZM->MSGHDR.*field, bit, on);
}

void TEzyMsgBase::SETLOCAL(bool LS) { set_attr(&TEzyMsgHdr::MSGATTR, k_ezy_ma_local, LS); }
void TEzyMsgBase::SETRCVD(bool RS) { set_attr(&TEzyMsgHdr::MSGATTR, k_ezy_ma_received, RS); }
void TEzyMsgBase::SETPRIV(bool PS) { set_attr(&TEzyMsgHdr::MSGATTR, k_ezy_ma_private, PS); }
void TEzyMsgBase::SETDELETED(bool TR) { set_attr(&TEzyMsgHdr::MSGATTR, k_ezy_ma_deleted, TR); }
void TEzyMsgBase::SETCRASH(bool SS) { set_attr(&TEzyMsgHdr::NETATTR, k_ezy_na_crash, SS); }
void TEzyMsgBase::SETKILLSENT(bool SS) { set_attr(&TEzyMsgHdr::NETATTR, k_ezy_na_killsent, SS); }
void TEzyMsgBase::SETSENT(bool SS) { set_attr(&TEzyMsgHdr::NETATTR, k_ezy_na_sent, SS); }
void TEzyMsgBase::SETFATTACH(bool SS) { set_attr(&TEzyMsgHdr::NETATTR, k_ezy_na_fattach, SS); }
void TEzyMsgBase::SETREQRCT(bool SS) { set_attr(&TEzyMsgHdr::NETATTR, k_ezy_na_rrq, SS); }
void TEzyMsgBase::SETREQAUD(bool) {}
void TEzyMsgBase::SETRETRCT(bool SS) { set_attr(&TEzyMsgHdr::NETATTR, k_ezy_na_cpt, SS); }
void TEzyMsgBase::SETFILEREQ(bool SS) { set_attr(&TEzyMsgHdr::NETATTR, k_ezy_na_freq, SS); }

void TEzyMsgBase::SETECHO(bool ES) {
    if (!EZM) return;
    EZM->export_pending = ES;
    if (EZM->MAILTYPE == MMTNETMAIL) set_attr(&TEzyMsgHdr::MSGATTR, k_ezy_ma_net_pending, ES);
    if (EZM->MAILTYPE == MMTECHOMAIL) set_attr(&TEzyMsgHdr::MSGATTR, k_ezy_ma_echo_pending, ES);
}

void TEzyMsgBase::DOCHAR(char CH) {
    if (!EZM) return;
    TEzyMsgState& s = *EZM;
    if (s.TEXTCTR >= static_cast<std::int32_t>(k_ezy_text_max)) return;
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

}  // namespace quilt
