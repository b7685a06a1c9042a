// Hudson back end: composing a message (header setters, text blocks) and
// adding it to the base (WRITEMSG).
#include <algorithm>
#include <cstring>

#include "msgbase/hudson/hudson.h"
#include "util/generalp.h"

namespace quilt {

using namespace hudson;

namespace {

// Status of a failed positioning, which leaves no file error code.
constexpr std::uint16_t k_seek_error = 25;

std::uint16_t write_error() { return share::FILEERROR ? share::FILEERROR : k_seek_error; }

void set_bit(std::uint8_t& bits, std::uint8_t bit, bool on) {
    bits = static_cast<std::uint8_t>(on ? (bits | bit) : (bits & ~bit));
}

// `s` padded on the left with '0' to `width` characters, or its first `width`.
std::string pad_or_cut(std::string_view s, std::size_t width) {
    if (s.size() >= width) return std::string(s.substr(0, width));
    return std::string(width - s.size(), '0') + std::string(s);
}

}  // namespace

void THudsonMsgBase::STARTNEWMSG() {
    THudsonMsgState& s = *MSGREC;
    s.CURRTXTREC = 1;
    s.CURRTXTPOS = 0;
    s.MSGHDR = THudsonMsgHdr{};
    s.ECHO = false;
    s.MSGHDR.TIME = "00:00";
    s.MSGHDR.DATE = "00-00-00";
    s.MSGHDR.MSGTO = "* Blank *";
    s.MSGHDR.MSGFROM = "* Blank *";
    s.MSGHDR.SUBJ = "* Blank *";
    s.ORIGPOINT = 0;
    s.DESTPOINT = 0;
    s.CRLAST = true;
}

void THudsonMsgBase::SETFROM(std::string_view NAME) { MSGREC->MSGHDR.MSGFROM = NAME; }
void THudsonMsgBase::SETTO(std::string_view NAME) { MSGREC->MSGHDR.MSGTO = NAME; }
void THudsonMsgBase::SETSUBJ(std::string_view STR) { MSGREC->MSGHDR.SUBJ = STR; }
void THudsonMsgBase::SETCOST(std::uint16_t SCOST) { MSGREC->MSGHDR.COST = SCOST; }
void THudsonMsgBase::SETREFER(std::int32_t SREFER) {
    MSGREC->MSGHDR.REPLYTO = static_cast<std::uint16_t>(SREFER);
}
void THudsonMsgBase::SETSEEALSO(std::int32_t SALSO) {
    MSGREC->MSGHDR.SEEALSO = static_cast<std::uint16_t>(SALSO);
}

// MM-DD-YY; characters 3 and 6 become '-' whatever was there.
void THudsonMsgBase::SETDATE(std::string_view SDATE) {
    std::string d = pad_or_cut(SDATE, 8);
    d[2] = '-';
    d[5] = '-';
    MSGREC->MSGHDR.DATE = d;
}

// HH:MM; character 3 becomes ':'.
void THudsonMsgBase::SETTIME(std::string_view STIME) {
    std::string t = pad_or_cut(STIME, 5);
    t[2] = ':';
    MSGREC->MSGHDR.TIME = t;
}

void THudsonMsgBase::SETDEST(const TMsgAddr& ADDR) {
    THudsonMsgState& s = *MSGREC;
    s.MSGHDR.DESTZONE = static_cast<std::uint8_t>(ADDR.ZONE);
    s.MSGHDR.DESTNET = static_cast<std::int16_t>(ADDR.NET);
    s.MSGHDR.DESTNODE = static_cast<std::int16_t>(ADDR.NODE);
    s.DESTPOINT = ADDR.POINT;
    if (ADDR.POINT != 0 && s.MT == MMTNETMAIL) DOSTRINGLN("\x01" "TOPT " + INTTOSTR(ADDR.POINT));
}

void THudsonMsgBase::SETORIG(const TMsgAddr& ADDR) {
    THudsonMsgState& s = *MSGREC;
    s.MSGHDR.ORIGZONE = static_cast<std::uint8_t>(ADDR.ZONE);
    s.MSGHDR.ORIGNET = static_cast<std::int16_t>(ADDR.NET);
    s.MSGHDR.ORIGNODE = static_cast<std::int16_t>(ADDR.NODE);
    s.ORIGPOINT = ADDR.POINT;
    if (ADDR.POINT != 0 && s.MT == MMTNETMAIL) DOSTRINGLN("\x01" "FMPT " + INTTOSTR(ADDR.POINT));
}

void THudsonMsgBase::SETLOCAL(bool LS) { set_bit(MSGREC->MSGHDR.MSGATTR, MA_LOCAL, LS); }
void THudsonMsgBase::SETRCVD(bool RS) { set_bit(MSGREC->MSGHDR.MSGATTR, MA_RECEIVED, RS); }
void THudsonMsgBase::SETPRIV(bool PS) { set_bit(MSGREC->MSGHDR.MSGATTR, MA_PRIVATE, PS); }
void THudsonMsgBase::SETKILLSENT(bool SS) { set_bit(MSGREC->MSGHDR.NETATTR, NA_KILLSENT, SS); }
void THudsonMsgBase::SETSENT(bool SS) { set_bit(MSGREC->MSGHDR.NETATTR, NA_SENT, SS); }
void THudsonMsgBase::SETFATTACH(bool SS) { set_bit(MSGREC->MSGHDR.NETATTR, NA_FATTACH, SS); }
void THudsonMsgBase::SETCRASH(bool SS) { set_bit(MSGREC->MSGHDR.NETATTR, NA_CRASH, SS); }
void THudsonMsgBase::SETREQRCT(bool SS) { set_bit(MSGREC->MSGHDR.NETATTR, NA_REQRCT, SS); }
void THudsonMsgBase::SETREQAUD(bool SS) { set_bit(MSGREC->MSGHDR.NETATTR, NA_REQAUD, SS); }
void THudsonMsgBase::SETRETRCT(bool SS) { set_bit(MSGREC->MSGHDR.NETATTR, NA_RETRCT, SS); }
void THudsonMsgBase::SETFILEREQ(bool SS) { set_bit(MSGREC->MSGHDR.NETATTR, NA_FILEREQ, SS); }
void THudsonMsgBase::SETECHO(bool ES) { MSGREC->ECHO = ES; }
void THudsonMsgBase::SETMAILTYPE(TMsgMailType MT) { MSGREC->MT = MT; }

// Text goes into blocks of 255 characters; block n (1..64) occupies bytes
// (n-1)*256 .. n*256-1 of MSGCHARS, its length byte first.
void THudsonMsgBase::DOCHAR(char CH) {
    THudsonMsgState& s = *MSGREC;
    if (s.CURRTXTREC == MAX_BLOCKS && s.CURRTXTPOS == BLOCK_CHARS) return;  // buffer full
    if (s.CURRTXTPOS == BLOCK_CHARS) {
        MSGCHARS[(s.CURRTXTREC - 1) * BLOCK_SIZE] = static_cast<std::uint8_t>(BLOCK_CHARS);
        ++s.CURRTXTREC;
        s.CURRTXTPOS = 0;
    }
    const auto ch = static_cast<std::uint8_t>(CH);
    if (ch == 13)
        s.CRLAST = true;
    else if (ch != 10 && ch != 141)
        s.CRLAST = false;
    ++s.CURRTXTPOS;
    MSGCHARS[(s.CURRTXTREC - 1) * BLOCK_SIZE + s.CURRTXTPOS] = ch;
}

void THudsonMsgBase::DOSTRING(std::string_view STR) {
    for (char ch : STR) DOCHAR(ch);
}

void THudsonMsgBase::DOSTRINGLN(std::string_view STR) {
    DOSTRING(STR);
    DOCHAR('\r');
}

std::uint16_t THudsonMsgBase::WRITEMSG() {
    THudsonMsgState& s = *MSGREC;
    std::uint16_t status = share::SHFILESIZE(s.MSGTXTFILE) > MAX_TXT_BLOCKS ? ST_FULL : 0;
    if (!s.CRLAST) DOCHAR('\r');
    s.MSGHDR.NUMRECS = s.CURRTXTREC;
    std::uint8_t* last = &MSGCHARS[(s.CURRTXTREC - 1) * BLOCK_SIZE];
    last[0] = static_cast<std::uint8_t>(s.CURRTXTPOS);
    // The filler after the text is zeroed, so that nothing of an earlier
    // message leaks into the file.
    std::memset(last + 1 + s.CURRTXTPOS, 0, BLOCK_CHARS - s.CURRTXTPOS);

    std::uint8_t& attr = s.MSGHDR.MSGATTR;
    switch (s.MT) {
        case MMTNORMAL:
            set_bit(attr, MA_ECHOPENDING | MA_NETMAIL | MA_NETPENDING, false);
            break;
        case MMTECHOMAIL:
            set_bit(attr, MA_NETMAIL | MA_NETPENDING, false);
            if (s.ECHO) set_bit(attr, MA_ECHOPENDING, true);
            break;
        case MMTNETMAIL:
            set_bit(attr, MA_ECHOPENDING, false);
            set_bit(attr, MA_NETMAIL, true);
            if (s.ECHO) set_bit(attr, MA_NETPENDING, true);
            break;
    }
    s.MSGHDR.AREA = static_cast<std::uint8_t>(s.AREA);

    const bool was_locked = s.LOCKED;
    if (!was_locked && !LOCKMSGBASE()) status = ST_LOCK;
    std::uint16_t hdr_rec = 0;
    bool hdr_written = false;
    if (status == 0) status = append_message(hdr_rec, hdr_written);
    if (status == 0 && !was_locked && !UNLOCKMSGBASE()) status = ST_LOCK;
    // A lock this call took is given back on failure too, without the
    // counters, so that the base is not blocked until it is closed.
    if (status != 0 && !was_locked) release_lock();
    if (status == 0 && HUDSONFLUSHING) {
        for (share::TShFile* f :
             {&s.MSGIDXFILE, &s.MSGTOIDXFILE, &s.MSGTXTFILE, &s.MSGHDRFILE, &s.MSGINFOFILE})
            share::FLUSHFILE(*f);
    }
    if (hdr_written) {
        s.MSGPOS = hdr_rec;
        s.CURRMSGNUM = s.MSGHDR.MSGNUM;
    }
    return status;
}

// Appends the message to the four data files under the base lock and counts
// it. On a failure the files are cut back to where they ended and the counters
// are restored, so that a failed addition leaves the base as it was.
std::uint16_t THudsonMsgBase::append_message(std::uint16_t& hdr_rec, bool& hdr_written) {
    THudsonMsgState& s = *MSGREC;
    share::TShFile* files[] = {&s.MSGIDXFILE, &s.MSGTOIDXFILE, &s.MSGTXTFILE, &s.MSGHDRFILE};
    std::int32_t ends[4];
    for (int i = 0; i < 4; ++i) {
        ends[i] = share::SHFILESIZE(*files[i]);
        if (ends[i] < 0 || !share::SHSEEKFILE(*files[i], ends[i])) return write_error();
    }
    // Checked again under the lock: other programs may have added meanwhile,
    // and message numbers are 16-bit.
    if (ends[2] > MAX_TXT_BLOCKS || s.MSGINFO.HIGHMSG == 0xFFFF) return ST_FULL;

    const THudsonMsgInfo saved = s.MSGINFO;
    THudsonMsgHdr& h = s.MSGHDR;
    h.STARTREC = static_cast<std::uint16_t>(ends[2]);
    hdr_rec = static_cast<std::uint16_t>(ends[3]);
    ++s.MSGINFO.HIGHMSG;
    h.MSGNUM = s.MSGINFO.HIGHMSG;
    ++s.MSGINFO.ACTIVE;
    ++s.MSGINFO.AREAACTIVE[s.AREA - 1];

    std::uint8_t hdr[HDR_SIZE], toidx[TOIDX_SIZE], idx[IDX_SIZE];
    encode_hdr(h, hdr);
    encode_toidx(h.MSGTO.view(), toidx);
    encode_idx({h.MSGNUM, static_cast<std::uint8_t>(s.AREA)}, idx);
    bool ok = share::SHWRITE(s.MSGHDRFILE, hdr, 1) &&
              share::SHWRITE(s.MSGTOIDXFILE, toidx, 1) &&
              share::SHWRITE(s.MSGIDXFILE, idx, 1) &&
              share::SHWRITE(s.MSGTXTFILE, MSGCHARS.data(), h.NUMRECS);
    if (ok) {
        hdr_written = true;
        return 0;
    }
    const std::uint16_t status = write_error();
    s.MSGINFO = saved;
    for (int i = 0; i < 4; ++i)
        if (share::SHSEEKFILE(*files[i], ends[i])) share::SHTRUNCATE(*files[i]);
    return status;
}

}  // namespace quilt
