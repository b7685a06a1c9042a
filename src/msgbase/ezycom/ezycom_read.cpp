// Ezycom back end, read side: stepping through the headers of an area, the
// header fields and bits of the current message, and its text.
#include <algorithm>

#include "msgbase/ezycom/ezycom.h"

namespace quilt {

using namespace quilt::share;

// Header records are numbered from 1, and record num starts at (num-1) times k_ezy_hdr_size. For
// example, num 3 starts at byte 372 of 186-byte records. A failure or a short read, such as a
// half-written last record, returns false and leaves hdr unchanged.
bool TEzyMsgBase::read_hdr(std::int32_t num, TEzyMsgHdr& hdr) {
    TEzyHdrBytes bytes;
    std::size_t got = 0;
    if (!EZM || num < 1) return false;
    const std::int64_t at =
        static_cast<std::int64_t>(num - 1) * static_cast<std::int64_t>(k_ezy_hdr_size);
    if (!ok(read_at(EZM->MSGHDRFILE, bytes.data(), bytes.size(), at, got)) || got != bytes.size())
        return false;
    hdr = decode_ezy_hdr(bytes.data());
    return true;
}

// Writes MSGHDR back over the record of CURRMSG. The range check runs before write_at, so a
// CURRMSG of 0 or beyond the last record writes nothing and returns false, and this never appends.
bool TEzyMsgBase::write_current_hdr() {
    if (!EZM) return false;
    TEzyHdrBytes bytes;
    encode_ezy_hdr(EZM->MSGHDR, bytes.data());
    const std::int32_t num = EZM->CURRMSG;
    const std::int64_t at =
        static_cast<std::int64_t>(num - 1) * static_cast<std::int64_t>(k_ezy_hdr_size);
    return num >= 1 && num <= GETHIGHMSGNUM() &&
           ok(write_at(EZM->MSGHDRFILE, bytes.data(), bytes.size(), at));
}

// The current header; an empty one before INIT.
const TEzyMsgHdr& TEzyMsgBase::current() const {
    // Gives the getters zero and empty fields before INIT instead of dereferencing a null EZM.
    static const TEzyMsgHdr none;
    return EZM ? EZM->MSGHDR : none;
}

// Steps from `num` by `step` (+1 or -1) to the first message that is not
// deleted, within 1 and the number of headers, and makes it current.
void TEzyMsgBase::seek_from(std::int32_t num, int step) {
    if (!EZM) return;
    TEzyMsgState& s = *EZM;
    const std::int32_t high = GETHIGHMSGNUM();
    // Moves a start that lies outside the records to the nearest end. For example, SEEKFIRST(0)
    // starts at 1, and SEEKPRIOR from 9 with 5 records starts at 5.
    num = step > 0 ? std::max(num, 1) : std::min(num, high);
    s.FOUND = false;
    for (; num >= 1 && num <= high; num += step) {
        TEzyMsgHdr hdr;
        // An unreadable header ends the search with FOUND false.
        if (!read_hdr(num, hdr)) break;
        if ((hdr.MSGATTR & k_ezy_ma_deleted) == 0) {
            s.MSGHDR = hdr;
            s.FOUND = true;
            break;
        }
    }
    // CURRMSG is set even when nothing was found. It names where the search stopped, for example
    // high+1 after running past the end or 0 after SEEKPRIOR from 1, and MSGHDR then keeps the
    // previous header.
    s.CURRMSG = num;
}

void TEzyMsgBase::SEEKFIRST(std::int32_t MSGNUM) { seek_from(MSGNUM, 1); }
void TEzyMsgBase::SEEKNEXT() { seek_from(GETMSGNUM() + 1, 1); }
void TEzyMsgBase::SEEKPRIOR() { seek_from(GETMSGNUM() - 1, -1); }
bool TEzyMsgBase::SEEKFOUND() { return EZM && EZM->FOUND; }

std::int32_t TEzyMsgBase::GETHIGHMSGNUM() {
    if (!EZM) return 0;
    // For an open file SHFILESIZE gives whole records, and a failure gives 0. For a closed file
    // the byte size is divided by the record size, so a partial trailing record is not counted.
    if (EZM->MSGHDRFILE.is_open()) return std::max(SHFILESIZE(EZM->MSGHDRFILE), 0);
    const std::int32_t size = SIZEFILE(hdr_path());
    return size < 0 ? 0 : size / static_cast<std::int32_t>(k_ezy_hdr_size);
}

// Deleted messages keep their records, so they are counted here too.
std::int32_t TEzyMsgBase::NUMBEROFMSGS() { return GETHIGHMSGNUM(); }
std::uint16_t TEzyMsgBase::GETSUBAREA() { return EZM ? EZM->MSGAREA : 0; }

void TEzyMsgBase::INITMSGHDR() {
    TEzyMsgHdr hdr;
    // If the record cannot be read, MSGHDR keeps its previous contents.
    if (EZM && read_hdr(EZM->CURRMSG, hdr)) EZM->MSGHDR = hdr;
}

// Loads the current message's text: TXTLEN bytes from TXTSTART, as far as the
// text file reaches.
void TEzyMsgBase::MSGTXTSTARTUP() {
    // These are set before the EZM check, so without state a reader sees the end of the message at
    // once.
    WRAPPED = false;
    EOM = true;
    if (!EZM) return;
    TEzyMsgState& s = *EZM;
    s.readtext.clear();
    s.txtpos = 0;
    // A damaged header may claim any length: no more is taken than the text
    // file holds from TXTSTART on.
    const std::int32_t size = SHFILESIZE(s.MSGTXTFILE);
    if (s.MSGHDR.TXTSTART >= 0 && s.MSGHDR.TXTLEN > 0 && s.MSGHDR.TXTSTART < size) {
        // For example, a text file of 1000 bytes with TXTSTART 900 and TXTLEN 300 gives a reach of
        // 100, and 100 bytes are read.
        const std::int32_t reach = size - s.MSGHDR.TXTSTART;
        s.readtext.resize(static_cast<std::size_t>(s.MSGHDR.TXTLEN < reach ? s.MSGHDR.TXTLEN : reach));
        std::size_t got = 0;
        if (!ok(read_at(s.MSGTXTFILE, s.readtext.data(), s.readtext.size(), s.MSGHDR.TXTSTART,
                        got)))
            got = 0;
        // Keeps only the bytes actually read, and none after a failed read.
        s.readtext.resize(got);
    }
    EOM = s.readtext.empty();
}

char TEzyMsgBase::GETCHAR() {
    // Reading past the end returns NUL and keeps EOM set.
    if (!EZM || EZM->txtpos >= static_cast<std::int32_t>(EZM->readtext.size())) {
        EOM = true;
        return '\0';
    }
    TEzyMsgState& s = *EZM;
    const char ch = s.readtext[static_cast<std::size_t>(s.txtpos++)];
    // EOM turns on as the last byte is returned, not on the call after it. That last byte is
    // usually the stored closing NUL, which TXTLEN includes.
    if (s.txtpos >= static_cast<std::int32_t>(s.readtext.size())) EOM = true;
    return ch;
}

std::int32_t TEzyMsgBase::GETTXTPOS() { return EZM ? EZM->txtpos : 0; }

void TEzyMsgBase::SETTXTPOS(std::int32_t TP) {
    if (!EZM) return;
    const auto size = static_cast<std::int32_t>(EZM->readtext.size());
    // For example, TP 500 on 120 bytes of text gives 120, and EOM is true.
    EZM->txtpos = std::clamp(TP, 0, size);
    EOM = EZM->txtpos >= size;
}

std::int32_t TEzyMsgBase::GETMSGLOC() { return GETMSGNUM(); }

void TEzyMsgBase::SETMSGLOC(std::int32_t ML) {
    if (!EZM) return;
    // CURRMSG is not range-checked here, and FOUND is left as it was.
    EZM->CURRMSG = ML;
    INITMSGHDR();
}

std::int32_t TEzyMsgBase::GETMSGNUM() { return EZM ? EZM->CURRMSG : 0; }
std::string TEzyMsgBase::GETFROM() { return current().MSGFROM.str(); }
std::string TEzyMsgBase::GETTO() { return current().MSGTO.str(); }
std::string TEzyMsgBase::GETSUBJ() { return current().SUBJ.str(); }
std::uint16_t TEzyMsgBase::GETCOST() { return current().COST; }
std::string TEzyMsgBase::GETDATE() { return ezy_stamp_date(current().DATE); }
std::string TEzyMsgBase::GETTIME() { return ezy_stamp_time(current().DATE); }
std::int32_t TEzyMsgBase::GETREFER() { return current().REPLYTO; }
std::int32_t TEzyMsgBase::GETSEEALSO() { return current().SEEALSO; }
void TEzyMsgBase::GETORIG(TMsgAddr& ADDR) { ADDR = current().ORIGADDR; }
void TEzyMsgBase::GETDEST(TMsgAddr& ADDR) { ADDR = current().DESTADDR; }

bool TEzyMsgBase::ISLOCAL() { return current().MSGATTR & k_ezy_ma_local; }
bool TEzyMsgBase::ISPRIV() { return current().MSGATTR & k_ezy_ma_private; }
bool TEzyMsgBase::ISRCVD() { return current().MSGATTR & k_ezy_ma_received; }
bool TEzyMsgBase::ISDELETED() { return current().MSGATTR & k_ezy_ma_deleted; }
bool TEzyMsgBase::ISCRASH() { return current().NETATTR & k_ezy_na_crash; }
bool TEzyMsgBase::ISKILLSENT() { return current().NETATTR & k_ezy_na_killsent; }
bool TEzyMsgBase::ISSENT() { return current().NETATTR & k_ezy_na_sent; }
bool TEzyMsgBase::ISFATTACH() { return current().NETATTR & k_ezy_na_fattach; }
bool TEzyMsgBase::ISREQRCT() { return current().NETATTR & k_ezy_na_rrq; }
// No header bit is read for this, so it always answers false.
bool TEzyMsgBase::ISREQAUD() { return false; }
bool TEzyMsgBase::ISRETRCT() { return current().NETATTR & k_ezy_na_cpt; }
bool TEzyMsgBase::ISFILEREQ() { return current().NETATTR & k_ezy_na_freq; }
bool TEzyMsgBase::ISREAD() { return current().EXTRAATTR & k_ezy_ea_read; }

bool TEzyMsgBase::ISECHOED() {
    if (!EZM) return false;
    // Tests the pending-export bit that matches the mail type. Any other mail type answers false.
    if (EZM->MAILTYPE == MMTNETMAIL) return EZM->MSGHDR.MSGATTR & k_ezy_ma_net_pending;
    if (EZM->MAILTYPE == MMTECHOMAIL) return EZM->MSGHDR.MSGATTR & k_ezy_ma_echo_pending;
    return false;
}

void TEzyMsgBase::REWRITEHDR() { (void)write_current_hdr(); }

void TEzyMsgBase::DELETEMSG() {
    if (!EZM) return;
    // Deleting only sets a bit, so the record stays and later message numbers keep their places,
    // while seeks skip it. The bit is set in memory even when the write back fails.
    EZM->MSGHDR.MSGATTR |= k_ezy_ma_deleted;
    (void)write_current_hdr();
}

bool TEzyMsgBase::SETREAD(bool RS) {
    if (!EZM) return false;
    std::uint8_t& extra = EZM->MSGHDR.EXTRAATTR;
    // When the bit already has the requested state, nothing is written and the result is false.
    // Otherwise the result is that of the write back.
    if (((extra & k_ezy_ea_read) != 0) == RS) return false;
    extra = static_cast<std::uint8_t>(RS ? extra | k_ezy_ea_read : extra & ~k_ezy_ea_read);
    return write_current_hdr();
}

// The users' last-read pointers (LASTCOMB.BBS) are not kept by this back end.
std::int32_t TEzyMsgBase::GETLASTREAD() { return 0; }
void TEzyMsgBase::SETLASTREAD(std::int32_t) {}

}  // namespace quilt
