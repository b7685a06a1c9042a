// Ezycom back end, read side: stepping through the headers of an area, the
// header fields and bits of the current message, and its text.
#include <algorithm>

#include "msgbase/ezycom/ezycom.h"

namespace quilt {

using namespace quilt::share;

bool TEzyMsgBase::read_hdr(std::int32_t num, TEzyMsgHdr& hdr) {
    TEzyHdrBytes bytes;
    std::uint16_t got = 0;
    if (num < 1 || !SHSEEKFILE(EZM->MSGHDRFILE, num - 1) ||
        !SHREAD(EZM->MSGHDRFILE, bytes.data(), 1, got) || got != 1)
        return false;
    hdr = decode_ezy_hdr(bytes.data());
    return true;
}

bool TEzyMsgBase::write_current_hdr() {
    TEzyHdrBytes bytes;
    encode_ezy_hdr(EZM->MSGHDR, bytes.data());
    const std::int32_t num = EZM->CURRMSG;
    return num >= 1 && num <= GETHIGHMSGNUM() && SHSEEKFILE(EZM->MSGHDRFILE, num - 1) &&
           SHWRITE(EZM->MSGHDRFILE, bytes.data(), 1);
}

// Steps from `num` by `step` (+1 or -1) to the first message that is not
// deleted, within 1 and the number of headers, and makes it current.
void TEzyMsgBase::seek_from(std::int32_t num, int step) {
    TEzyMsgState& s = *EZM;
    const std::int32_t high = GETHIGHMSGNUM();
    num = step > 0 ? std::max(num, 1) : std::min(num, high);
    s.FOUND = false;
    for (; num >= 1 && num <= high; num += step) {
        TEzyMsgHdr hdr;
        if (!read_hdr(num, hdr)) break;
        if ((hdr.MSGATTR & EZY_MA_DELETED) == 0) {
            s.MSGHDR = hdr;
            s.FOUND = true;
            break;
        }
    }
    s.CURRMSG = num;
}

void TEzyMsgBase::SEEKFIRST(std::int32_t MSGNUM) { seek_from(MSGNUM, 1); }
void TEzyMsgBase::SEEKNEXT() { seek_from(EZM->CURRMSG + 1, 1); }
void TEzyMsgBase::SEEKPRIOR() { seek_from(EZM->CURRMSG - 1, -1); }
bool TEzyMsgBase::SEEKFOUND() { return EZM->FOUND; }

std::int32_t TEzyMsgBase::GETHIGHMSGNUM() {
    if (EZM->MSGHDRFILE.is_open()) return SHFILESIZE(EZM->MSGHDRFILE);
    const std::int32_t size = SIZEFILE(hdr_path());
    return size < 0 ? 0 : size / static_cast<std::int32_t>(EZY_HDR_SIZE);
}

std::int32_t TEzyMsgBase::NUMBEROFMSGS() { return GETHIGHMSGNUM(); }
std::uint16_t TEzyMsgBase::GETSUBAREA() { return EZM->MSGAREA; }

void TEzyMsgBase::INITMSGHDR() {
    TEzyMsgHdr hdr;
    if (read_hdr(EZM->CURRMSG, hdr)) EZM->MSGHDR = hdr;
}

// Loads the current message's text: TXTLEN bytes from TXTSTART, as far as the
// text file reaches.
void TEzyMsgBase::MSGTXTSTARTUP() {
    TEzyMsgState& s = *EZM;
    s.readtext.clear();
    s.txtpos = 0;
    WRAPPED = false;
    const std::int32_t size = SHFILESIZE(s.MSGTXTFILE);
    const std::int32_t start = s.MSGHDR.TXTSTART;
    if (size >= 0 && start >= 0 && start < size && s.MSGHDR.TXTLEN > 0 &&
        SHSEEKFILE(s.MSGTXTFILE, start)) {
        const std::int32_t len = std::min(s.MSGHDR.TXTLEN, size - start);
        s.readtext.resize(static_cast<std::size_t>(len));
        std::int32_t done = 0;
        while (done < len) {
            const auto chunk = static_cast<std::uint16_t>(std::min<std::int32_t>(len - done, 32768));
            std::uint16_t got = 0;
            if (!SHREAD(s.MSGTXTFILE, s.readtext.data() + done, chunk, got) || got == 0) break;
            done += got;
        }
        s.readtext.resize(static_cast<std::size_t>(done));
    }
    EOM = s.readtext.empty();
}

char TEzyMsgBase::GETCHAR() {
    TEzyMsgState& s = *EZM;
    if (s.txtpos >= static_cast<std::int32_t>(s.readtext.size())) {
        EOM = true;
        return '\0';
    }
    const char ch = s.readtext[static_cast<std::size_t>(s.txtpos++)];
    if (s.txtpos >= static_cast<std::int32_t>(s.readtext.size())) EOM = true;
    return ch;
}

std::int32_t TEzyMsgBase::GETTXTPOS() { return EZM->txtpos; }

void TEzyMsgBase::SETTXTPOS(std::int32_t TP) {
    const auto size = static_cast<std::int32_t>(EZM->readtext.size());
    EZM->txtpos = std::clamp(TP, 0, size);
    EOM = EZM->txtpos >= size;
}

std::int32_t TEzyMsgBase::GETMSGLOC() { return EZM->CURRMSG; }

void TEzyMsgBase::SETMSGLOC(std::int32_t ML) {
    EZM->CURRMSG = ML;
    INITMSGHDR();
}

std::int32_t TEzyMsgBase::GETMSGNUM() { return EZM->CURRMSG; }
std::string TEzyMsgBase::GETFROM() { return EZM->MSGHDR.MSGFROM.str(); }
std::string TEzyMsgBase::GETTO() { return EZM->MSGHDR.MSGTO.str(); }
std::string TEzyMsgBase::GETSUBJ() { return EZM->MSGHDR.SUBJ.str(); }
std::uint16_t TEzyMsgBase::GETCOST() { return EZM->MSGHDR.COST; }
std::string TEzyMsgBase::GETDATE() { return ezy_stamp_date(EZM->MSGHDR.DATE); }
std::string TEzyMsgBase::GETTIME() { return ezy_stamp_time(EZM->MSGHDR.DATE); }
std::int32_t TEzyMsgBase::GETREFER() { return EZM->MSGHDR.REPLYTO; }
std::int32_t TEzyMsgBase::GETSEEALSO() { return EZM->MSGHDR.SEEALSO; }
void TEzyMsgBase::GETORIG(TMsgAddr& ADDR) { ADDR = EZM->MSGHDR.ORIGADDR; }
void TEzyMsgBase::GETDEST(TMsgAddr& ADDR) { ADDR = EZM->MSGHDR.DESTADDR; }

bool TEzyMsgBase::ISLOCAL() { return EZM->MSGHDR.MSGATTR & EZY_MA_LOCAL; }
bool TEzyMsgBase::ISPRIV() { return EZM->MSGHDR.MSGATTR & EZY_MA_PRIVATE; }
bool TEzyMsgBase::ISRCVD() { return EZM->MSGHDR.MSGATTR & EZY_MA_RECEIVED; }
bool TEzyMsgBase::ISDELETED() { return EZM->MSGHDR.MSGATTR & EZY_MA_DELETED; }
bool TEzyMsgBase::ISCRASH() { return EZM->MSGHDR.NETATTR & EZY_NA_CRASH; }
bool TEzyMsgBase::ISKILLSENT() { return EZM->MSGHDR.NETATTR & EZY_NA_KILLSENT; }
bool TEzyMsgBase::ISSENT() { return EZM->MSGHDR.NETATTR & EZY_NA_SENT; }
bool TEzyMsgBase::ISFATTACH() { return EZM->MSGHDR.NETATTR & EZY_NA_FATTACH; }
bool TEzyMsgBase::ISREQRCT() { return EZM->MSGHDR.NETATTR & EZY_NA_RRQ; }
bool TEzyMsgBase::ISREQAUD() { return false; }
bool TEzyMsgBase::ISRETRCT() { return EZM->MSGHDR.NETATTR & EZY_NA_CPT; }
bool TEzyMsgBase::ISFILEREQ() { return EZM->MSGHDR.NETATTR & EZY_NA_FREQ; }
bool TEzyMsgBase::ISREAD() { return EZM->MSGHDR.EXTRAATTR & EZY_EA_READ; }

bool TEzyMsgBase::ISECHOED() {
    if (EZM->MAILTYPE == MMTNETMAIL) return EZM->MSGHDR.MSGATTR & EZY_MA_NETPENDING;
    if (EZM->MAILTYPE == MMTECHOMAIL) return EZM->MSGHDR.MSGATTR & EZY_MA_ECHOPENDING;
    return false;
}

void TEzyMsgBase::REWRITEHDR() { write_current_hdr(); }

void TEzyMsgBase::DELETEMSG() {
    EZM->MSGHDR.MSGATTR |= EZY_MA_DELETED;
    write_current_hdr();
}

bool TEzyMsgBase::SETREAD(bool RS) {
    std::uint8_t& extra = EZM->MSGHDR.EXTRAATTR;
    if (((extra & EZY_EA_READ) != 0) == RS) return false;
    extra = static_cast<std::uint8_t>(RS ? extra | EZY_EA_READ : extra & ~EZY_EA_READ);
    return write_current_hdr();
}

// The users' last-read pointers (LASTCOMB.BBS) are not kept by this back end.
std::int32_t TEzyMsgBase::GETLASTREAD() { return 0; }
void TEzyMsgBase::SETLASTREAD(std::int32_t) {}

}  // namespace quilt
