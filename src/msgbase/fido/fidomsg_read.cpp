// Fido stored messages: the read side (seeks, header, kludge scan, text,
// attributes, last-read pointer).
#include <algorithm>
#include <bit>

#include "msgbase/fido/fidomsg.h"
#include "msgbase/shfile.h"
#include "util/binio.h"
#include "util/dosdate.h"
#include "util/fsys.h"
#include "util/generalp.h"

namespace quilt {

using namespace fidomsg;

namespace {

// Looked up case-insensitively in the netmail directory by GETLASTREAD and SETLASTREAD;
// SETLASTREAD creates it under exactly this spelling when no spelling of it exists yet.
constexpr const char* k_lastread_name = "lastread.bbs";
// Date and time assumed for a header whose date text cannot be read.
constexpr const char* k_unknown_date = "09-06-89";
constexpr const char* k_unknown_time = "19:76";

bool digit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal number of s (after blanks), advancing s past it; -1 when
// there is none.
long take_number(std::string_view& s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    // The leading blanks are already consumed from s when -1 comes back, so callers treat -1 as
    // "no number here" and then test the separator themselves.
    if (s.empty() || !digit(s.front())) return -1;
    long n = 0;
    while (!s.empty() && digit(s.front())) {
        n = n * 10 + (s.front() - '0');
        // Rejecting above 65535 keeps n from overflowing on long digit runs and makes every
        // nonnegative result fit a 16-bit field; "70000" reaches 70000 on its fifth digit and
        // returns -1 with that digit still in s.
        if (n > 65535) return -1;
        s.remove_prefix(1);
    }
    return n;
}

bool take_char(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

// zone:net/node[.point] into a; false when it is not in that form.
bool parse_addr(std::string_view& s, TMsgAddr& a) {
    // Example: "2:250/10.3 rest" sets zone 2, net 250, node 10 and leaves " rest"; the point after
    // the dot is consumed but not stored, and a stays untouched when any part fails even though s
    // may be partly eaten.
    long z = take_number(s);
    if (z < 0 || !take_char(s, ':')) return false;
    long net = take_number(s);
    if (net < 0 || !take_char(s, '/')) return false;
    long node = take_number(s);
    if (node < 0) return false;
    a.ZONE = static_cast<std::uint16_t>(z);
    a.NET = static_cast<std::uint16_t>(net);
    a.NODE = static_cast<std::uint16_t>(node);
    if (take_char(s, '.')) take_number(s);
    return true;
}

// The NUL-terminated text of a header field of the message last read.
std::string header_text(const TFidoMsgState* fm, std::int32_t offset, std::size_t field) {
    // Without state the result is empty; otherwise the text is taken from the cached header, never
    // from the file.
    return fm ? binio::get_az(fm->header.data() + offset, field) : std::string();
}

}  // namespace

// "DD Mon YY  HH:MM:SS" (the day may have a single digit and a blank before
// it) into MM-DD-YY and HH:MM.
bool TFidoMsgBase::CVTDATE(std::string_view text, std::string& date, std::string& time) {
    std::string_view s = text;
    long day = take_number(s);
    // After the day and one blank, at least four characters must remain: three for the month
    // abbreviation and more for the year.
    if (day < 1 || day > 31 || !take_char(s, ' ') || s.size() < 4) return false;
    const unsigned month = month_from_abbrev(std::string(s.substr(0, 3)).c_str());
    if (month == 0) return false;
    s.remove_prefix(3);
    // take_number skips the blanks before the year and before the hour, so "5 Mar 91  14:07:33"
    // gives day 5, Mar, year 91, 14:07; the seconds are never read.
    long year = take_number(s);
    if (year < 0 || year > 99) return false;
    long hour = take_number(s);
    if (hour < 0 || hour > 23 || !take_char(s, ':')) return false;
    long minute = take_number(s);
    if (minute < 0 || minute > 59) return false;
    date = two_digits(month) + "-" + two_digits(static_cast<unsigned>(day)) + "-" +
           two_digits(static_cast<unsigned>(year));
    time = two_digits(static_cast<unsigned>(hour)) + ":" + two_digits(static_cast<unsigned>(minute));
    return true;
}

// Nothing of a message opened for reading waits to be written (SETREAD
// writes through at once), so a failing close loses nothing.
void TFidoMsgBase::close_read_msg() {
    // Safe to call repeatedly; it acts only while a message is open.
    if (!FM->MSGOPEN) return;
    (void)FM->MSGFILE.CLOSEFILE();
    FM->MSGOPEN = false;
}

// --- seeking ---------------------------------------------------------------

void TFidoMsgBase::SEEKFIRST(std::int32_t MSGNUM) {
    if (!FM) return;
    // Positions one before MSGNUM so that SEEKNEXT lands on MSGNUM itself when present;
    // SEEKFIRST(5) sets 4, then finds the first present number from 5.
    FM->CURRMSG = MSGNUM < 1 ? 0 : MSGNUM - 1;
    SEEKNEXT();
}

void TFidoMsgBase::SEEKNEXT() {
    if (!FM) return;
    // CURRMSG 0 after an unsuccessful scan is the "nothing found" value that SEEKFOUND reports.
    for (std::int32_t n = FM->CURRMSG + 1; n <= k_max_msgnum; ++n) {
        if (present(n)) {
            FM->CURRMSG = n;
            return;
        }
    }
    FM->CURRMSG = 0;
}

void TFidoMsgBase::SEEKPRIOR() {
    if (!FM) return;
    // The min clamps a CURRMSG set past the range through SETMSGLOC; from CURRMSG 0 the loop
    // starts at -1, does not run, and leaves 0.
    for (std::int32_t n = std::min(FM->CURRMSG, k_max_msgnum + 1) - 1; n >= 1; --n) {
        if (present(n)) {
            FM->CURRMSG = n;
            return;
        }
    }
    FM->CURRMSG = 0;
}

bool TFidoMsgBase::SEEKFOUND() { return FM && FM->CURRMSG > 0; }
std::int32_t TFidoMsgBase::GETMSGNUM() { return FM ? FM->CURRMSG : 0; }
std::int32_t TFidoMsgBase::GETMSGLOC() { return GETMSGNUM(); }
void TFidoMsgBase::SETMSGLOC(std::int32_t ML) {
    if (FM) FM->CURRMSG = ML;
}

std::int32_t TFidoMsgBase::NUMBEROFMSGS() {
    if (!FM) return 0;
    std::int32_t count = 0;
    // Each set bit of the presence bitmap counts one message.
    for (std::uint8_t b : FM->MSGPRESENT) count += std::popcount(b);
    return count;
}

std::int32_t TFidoMsgBase::GETREALMSGNUM() {
    if (!FM) return 0;
    std::int32_t count = 0;
    // The 1-based rank of the current message among present ones: with 2, 5 and 9 present and
    // CURRMSG 5 the result is 2.
    for (std::int32_t n = 0; n <= FM->CURRMSG && n <= k_max_msgnum; ++n) count += present(n);
    return count;
}

// --- header and text ---------------------------------------------------------

// Kludge lines that carry zones and points: INTL <dest> <orig>, FMPT <point>,
// TOPT <point>.
void TFidoMsgBase::CHECKLINE(std::string_view line) {
    // Only lines starting with the 0x01 kludge marker are looked at; ordinary text is ignored.
    if (line.empty() || line.front() != '\x01') return;
    line.remove_prefix(1);
    auto starts = [&](std::string_view kw) {
        if (line.substr(0, kw.size()) != kw) return false;
        line.remove_prefix(kw.size());
        return true;
    };
    // "INTL " carries its blank; FMPT and TOPT need none because take_number skips blanks. INTL
    // changes only zones, and only when both addresses parse; net and node stay as the header gave
    // them.
    if (starts("INTL ")) {
        TMsgAddr dest, orig;
        if (parse_addr(line, dest) && parse_addr(line, orig)) {
            FM->DEST.ZONE = dest.ZONE;
            FM->ORIG.ZONE = orig.ZONE;
        }
    } else if (starts("FMPT")) {
        long p = take_number(line);
        if (p >= 0) FM->ORIG.POINT = static_cast<std::uint16_t>(p);
    } else if (starts("TOPT")) {
        long p = take_number(line);
        if (p >= 0) FM->DEST.POINT = static_cast<std::uint16_t>(p);
    }
}

void TFidoMsgBase::INITMSGHDR() {
    if (!FM) return;
    // The message file object is busy with a message being built; reading
    // now would throw that message away.
    if (FM->TMPOPEN) {
        FM->ERROR = k_st_msg_open;
        return;
    }
    // Everything is cleared before the lookup, so a failed load leaves MSGSTART equal to MSGEND
    // (GETCHAR reports EOM at once) and a zeroed header (getters give zeros).
    close_read_msg();
    FM->header.fill(0);
    FM->text.clear();
    FM->MSGSTART = FM->MSGEND = k_hdr_size;
    FM->ERROR = 0;
    const std::string path = area_ok() ? fsys::find_nocase(msg_path(FM->CURRMSG)) : std::string();
    if (FM->CURRMSG <= 0 || path.empty()) {
        FM->ERROR = k_st_msg_missing;
        return;
    }
    // Opened read-write because SETREAD writes the times-read word back through this same open
    // file.
    if (!FM->MSGFILE.OPENFILE(path, share::k_mode_rw_denynone)) {
        FM->ERROR = k_st_msg_open;
        return;
    }
    FM->MSGOPEN = true;
    FM->MSGSIZE = FM->MSGFILE.RAWSIZE();
    std::uint16_t got = 0;
    FM->MSGFILE.SEEKFILE(0);
    // An empty file gives got 0, which skips the text loop entirely.
    FM->MSGFILE.BLKREAD(FM->header.data(), k_hdr_size, got);
    // The text runs from the end of the header to its NUL (or the file's end).
    char chunk[1024];
    // Reading stops once header plus text reach the file size, or on a failed or empty read.
    while (got > 0 && FM->text.size() + k_hdr_size < static_cast<std::size_t>(FM->MSGSIZE)) {
        if (!FM->MSGFILE.BLKREAD(chunk, sizeof chunk, got) || got == 0) break;
        FM->text.append(chunk, got);
    }
    // Bytes after the first NUL are dropped; with 300 bytes of text before it, MSGEND becomes
    // k_hdr_size + 300.
    if (std::size_t nul = FM->text.find('\0'); nul != std::string::npos) FM->text.resize(nul);
    FM->MSGSTART = k_hdr_size;
    FM->MSGEND = k_hdr_size + static_cast<std::int32_t>(FM->text.size());

    const std::uint8_t* h = FM->header.data();
    FM->DEST = TMsgAddr{};
    FM->ORIG = TMsgAddr{};
    FM->DEST.NET = binio::get16(h + k_hdr_destnet);
    FM->DEST.NODE = binio::get16(h + k_hdr_destnode);
    FM->ORIG.NET = binio::get16(h + k_hdr_orignet);
    FM->ORIG.NODE = binio::get16(h + k_hdr_orignode);
    // Zones start as DEFAULTZONE and points as 0; the kludge scan below may replace them.
    FM->DEST.ZONE = FM->ORIG.ZONE = FM->DEFAULTZONE;

    std::string date, time;
    if (CVTDATE(binio::get_az(h + k_hdr_date, 20), date, time)) {
        FM->QDATE = date;
        FM->QTIME = time;
    } else {
        FM->QDATE = k_unknown_date;
        FM->QTIME = k_unknown_time;
    }

    std::string_view rest = FM->text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\r');
        std::string_view line = rest.substr(0, end);
        while (!line.empty() && line.front() == '\n') line.remove_prefix(1);
        CHECKLINE(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // Reading the text starts over at MSGSTART with EOM and WRAPPED cleared.
    MSGTXTSTARTUP();
}

void TFidoMsgBase::MSGTXTSTARTUP() {
    if (!FM) return;
    FM->TEXTCTR = FM->MSGSTART;
    EOM = false;
    WRAPPED = false;
}

char TFidoMsgBase::GETCHAR() {
    // Any position outside the loaded text, including one set through SETTXTPOS, sets EOM and
    // yields 0; EOM then stays set until MSGTXTSTARTUP.
    if (!FM || !FM->MSGOPEN || FM->TEXTCTR < FM->MSGSTART || FM->TEXTCTR >= FM->MSGEND) {
        EOM = true;
        return 0;
    }
    // TEXTCTR is a file offset; subtracting MSGSTART turns it into an index into text.
    return FM->text[static_cast<std::size_t>(FM->TEXTCTR++ - FM->MSGSTART)];
}

std::int32_t TFidoMsgBase::GETTXTPOS() { return FM ? FM->TEXTCTR : 0; }
void TFidoMsgBase::SETTXTPOS(std::int32_t TP) {
    if (FM) FM->TEXTCTR = TP;
}

std::uint16_t TFidoMsgBase::header_word(std::int32_t offset) const {
    return FM ? binio::get16(FM->header.data() + offset) : 0;
}

std::string TFidoMsgBase::GETFROM() { return header_text(FM.get(), k_hdr_from, k_name_len + 1); }
std::string TFidoMsgBase::GETTO() { return header_text(FM.get(), k_hdr_to, k_name_len + 1); }
std::string TFidoMsgBase::GETSUBJ() { return header_text(FM.get(), k_hdr_subj, k_subj_len + 1); }
std::uint16_t TFidoMsgBase::GETCOST() { return header_word(k_hdr_cost); }
std::string TFidoMsgBase::GETDATE() { return FM ? FM->QDATE.str() : std::string(); }
std::string TFidoMsgBase::GETTIME() { return FM ? FM->QTIME.str() : std::string(); }
std::int32_t TFidoMsgBase::GETREFER() { return header_word(k_hdr_replyto); }
std::int32_t TFidoMsgBase::GETSEEALSO() { return header_word(k_hdr_nextreply); }
void TFidoMsgBase::GETORIG(TMsgAddr& ADDR) { ADDR = FM ? FM->ORIG : TMsgAddr{}; }
void TFidoMsgBase::GETDEST(TMsgAddr& ADDR) { ADDR = FM ? FM->DEST : TMsgAddr{}; }

// Attributes come from the cached header, so they reflect the last INITMSGHDR or SETREAD.
bool TFidoMsgBase::test_attr(std::uint16_t bit) const { return (header_word(k_hdr_attr) & bit) != 0; }
bool TFidoMsgBase::ISLOCAL() { return test_attr(k_attr_local); }
bool TFidoMsgBase::ISCRASH() { return test_attr(k_attr_crash); }
bool TFidoMsgBase::ISKILLSENT() { return test_attr(k_attr_killsent); }
bool TFidoMsgBase::ISSENT() { return test_attr(k_attr_sent); }
bool TFidoMsgBase::ISFATTACH() { return test_attr(k_attr_fattach); }
bool TFidoMsgBase::ISREQRCT() { return test_attr(k_attr_reqrcpt); }
bool TFidoMsgBase::ISREQAUD() { return test_attr(k_attr_reqaudit); }
bool TFidoMsgBase::ISRETRCT() { return test_attr(k_attr_isrcpt); }
bool TFidoMsgBase::ISFILEREQ() { return test_attr(k_attr_filereq); }
bool TFidoMsgBase::ISRCVD() { return test_attr(k_attr_rcvd); }
bool TFidoMsgBase::ISPRIV() { return test_attr(k_attr_private); }
bool TFidoMsgBase::ISHOLD() { return test_attr(k_attr_hold); }
// Read state is the times-read counter being nonzero, not an attribute bit.
bool TFidoMsgBase::ISREAD() { return header_word(k_hdr_timesread) != 0; }

bool TFidoMsgBase::ISDELETED() {
    // Checks the disk rather than the presence bitmap, so a file removed by another program reads
    // as deleted.
    return !area_ok() || FM->CURRMSG <= 0 || fsys::find_nocase(msg_path(FM->CURRMSG)).empty();
}

// Marks the open message read (times read + 1) or unread (0), straight in
// its file; true when the file was changed.
bool TFidoMsgBase::SETREAD(bool RS) {
    // Asking for the state already held changes nothing and returns false.
    if (!FM || !FM->MSGOPEN || ISREAD() == RS) return false;
    // Marking read gets here only when the counter is 0, so it always writes 1; unread writes 0.
    const std::uint16_t times = RS ? static_cast<std::uint16_t>(header_word(k_hdr_timesread) + 1) : 0;
    std::uint8_t b[2];
    binio::put16(b, times);
    // The cached header is updated only after the write and flush succeed, so cache and disk
    // agree.
    if (!FM->MSGFILE.SEEKFILE(k_hdr_timesread) || !FM->MSGFILE.BLKWRITE(b, 2) ||
        !FM->MSGFILE.WRITEBUFFER())
        return false;
    binio::put16(FM->header.data() + k_hdr_timesread, times);
    return true;
}

// A file that cannot be deleted stays counted; last_error() tells.
void TFidoMsgBase::DELETEMSG() {
    if (!area_ok()) return;
    // The message is closed before the delete so this object's handle does not hold the file.
    close_read_msg();
    const std::string path = fsys::find_nocase(msg_path(FM->CURRMSG));
    // A file already gone counts as deleted; only a failing DELFILE keeps its presence bit.
    if (!path.empty() && !DELFILE(path)) {
        FM->ERROR = io_status(last_io_error());
        return;
    }
    mark_present(FM->CURRMSG, false);
}

// lastread.bbs: the 16-bit last-read number in its first two bytes.
std::int32_t TFidoMsgBase::GETLASTREAD() {
    if (!area_ok()) return 0;
    // The file name is appended directly to NETMAILPATH.
    std::string path = fsys::find_nocase(FM->NETMAILPATH.str() + k_lastread_name);
    std::string data;
    // Missing, unreadable or shorter than two bytes all give 0.
    if (path.empty() || !fsys::read_file(path, data) || data.size() < 2) return 0;
    return binio::get16(reinterpret_cast<const std::uint8_t*>(data.data()));
}

// A failure to write it is kept for last_error().
void TFidoMsgBase::SETLASTREAD(std::int32_t LR) {
    if (!area_ok()) return;
    std::string path = fsys::find_nocase(FM->NETMAILPATH.str() + k_lastread_name);
    if (path.empty()) path = FM->NETMAILPATH.str() + k_lastread_name;
    std::uint8_t b[2];
    // LR is cut to 16 bits: 65537 is stored as 1.
    binio::put16(b, static_cast<std::uint16_t>(LR));
    // Written at offset 0; a success leaves ERROR as it was.
    if (const TIoError err = share::SAVEFILEPOS(path, b, 2, 0); !ok(err)) FM->ERROR = io_status(err);
}

}  // namespace quilt
