// Squish back end: the read side. Messages are found through the index in
// memory; message numbers are the UMSGID values of its entries.
#include <algorithm>

#include "msgbase/squish/squish.h"
#include "util/binio.h"
#include "util/dosdate.h"

namespace quilt {

namespace {

// The number of usable index entries is the header's message count bounded by the allocated slots,
// so a header claiming more messages than SQIDX holds never reads past it: NUMMSG 120 with
// SQIALLOC 100 gives 100.
std::uint32_t idx_count(const TSquishState& s) {
    return std::min<std::uint32_t>(s.SQBASE.NUMMSG, s.SQIALLOC);
}

}  // namespace

// CURRIDX is 1-based. n + 1 stands for "past the end", so SEEKFOUND is false when no entry has a
// UMSGID of at least MSGNUM. For UIDs 3, 5, 9 and MSGNUM 4, the scan stops at the second entry,
// giving CURRIDX 2.
void TSquishMsgBase::SEEKFIRST(std::int32_t MSGNUM) {
    if (!SQINFO) return;
    auto& s = *SQINFO;
    // The index is loaded on first use.
    if (!INDEXREAD) READIDX();
    std::uint32_t n = idx_count(s);
    s.CURRIDX = n + 1;
    for (std::uint32_t i = 0; i < n; ++i) {
        // The comparison is done in 64 bits, so a negative MSGNUM matches the first entry.
        if (static_cast<std::int64_t>(SQIDX[i].UMSGID) >= MSGNUM) {
            s.CURRIDX = i + 1;
            break;
        }
    }
}

void TSquishMsgBase::SEEKNEXT() {
    // The position stops at n + 1, so calling this past the end leaves it at that position.
    if (SQINFO && SQINFO->CURRIDX <= idx_count(*SQINFO)) SQINFO->CURRIDX += 1;
}

void TSquishMsgBase::SEEKPRIOR() {
    // The position stops at 0, the slot before the first entry. Both 0 and n + 1 make SEEKFOUND
    // false.
    if (SQINFO && SQINFO->CURRIDX > 0) SQINFO->CURRIDX -= 1;
}

bool TSquishMsgBase::SEEKFOUND() {
    return SQINFO && SQINFO->CURRIDX >= 1 && SQINFO->CURRIDX <= idx_count(*SQINFO);
}

std::int32_t TSquishMsgBase::GETMSGNUM() {
    if (!SEEKFOUND()) return -1;
    // CURRIDX - 1 turns the 1-based position into the array slot.
    return static_cast<std::int32_t>(SQIDX[SQINFO->CURRIDX - 1].UMSGID);
}

// The display number is the 1-based position in the index, not the UMSGID. GETREALMSGNUM and
// GETMSGLOC return the same value.
std::int32_t TSquishMsgBase::GETMSGDISPLAYNUM() {
    return SQINFO ? static_cast<std::int32_t>(SQINFO->CURRIDX) : 0;
}
std::int32_t TSquishMsgBase::GETREALMSGNUM() {
    return GETMSGDISPLAYNUM();
}
std::int32_t TSquishMsgBase::GETMSGLOC() {
    return GETMSGDISPLAYNUM();
}
void TSquishMsgBase::SETMSGLOC(std::int32_t ML) {
    // A negative value becomes 0. A value above n + 1 is kept, and SEEKFOUND is then false.
    if (SQINFO) SQINFO->CURRIDX = ML < 0 ? 0 : static_cast<std::uint32_t>(ML);
}

std::int32_t TSquishMsgBase::GETIDXFRAMEPOS(std::uint32_t ENTRY) {
    // Entries outside 1..n give 0; READFRAME refuses any position below SQBSIZE, so 0 can never be
    // read as a frame.
    if (!SQINFO || ENTRY < 1 || ENTRY > idx_count(*SQINFO)) return 0;
    return static_cast<std::int32_t>(SQIDX[ENTRY - 1].OFS);
}

std::uint32_t TSquishMsgBase::GETIDXHASH(std::uint32_t ENTRY) {
    if (!SQINFO || ENTRY < 1 || ENTRY > idx_count(*SQINFO)) return 0;
    return SQIDX[ENTRY - 1].HASH;
}

std::int32_t TSquishMsgBase::IDXHIGHEST() {
    if (!SQINFO) return 0;
    std::uint32_t high = 0;
    // The highest UMSGID is found by scanning every entry, not by reading the last one.
    for (std::uint32_t i = 0; i < idx_count(*SQINFO); ++i) high = std::max(high, SQIDX[i].UMSGID);
    return static_cast<std::int32_t>(high);
}

bool TSquishMsgBase::READMSGHDR(std::uint32_t FPOS, TSqMsgHeader& MH) {
    if (!SQINFO) return false;
    std::uint8_t raw[k_sq_msghdr_size];
    // FPOS is the message header's own offset. Callers add SQFSIZE to the frame position.
    if (!read_data(FPOS, raw, k_sq_msghdr_size)) return false;
    MH = decode_msghdr(raw);
    return true;
}

// Reads the current message's frame header into FRAME and its message header
// into MSGHDR; an entry whose frame is not a sound message frame gives an
// empty header.
void TSquishMsgBase::INITMSGHDR() {
    if (!SQINFO) return;
    auto& s = *SQINFO;
    // Everything is cleared before the checks, so any failure leaves CURRENTUID 0. READTEXT treats
    // that as "no message loaded".
    s.MSGHDR = TSqMsgHeader{};
    s.FRAME = TSqFrameHeader{};
    s.CURRENTFRAMEPOS = 0;
    s.CURRENTUID = 0;
    if (!SEEKFOUND() || !s.SQDOPENED) return;
    refresh_size();
    std::uint32_t pos = SQIDX[s.CURRIDX - 1].OFS;
    TSqFrameHeader fr;
    // MSGLENGTH must hold at least the message header and fit inside the frame. READTEXT relies on
    // this so that MSGLENGTH - k_sq_msghdr_size cannot wrap.
    if (!READFRAME(pos, fr) || fr.MSGLENGTH < k_sq_msghdr_size || fr.MSGLENGTH > fr.FRAMELENGTH) {
        s.ERROR = k_sq_err_damaged;
        return;
    }
    // If reading the header fails, FRAME stays empty and CURRENTUID stays 0.
    if (!READMSGHDR(pos + s.SQFSIZE, s.MSGHDR)) return;
    s.FRAME = fr;
    s.CURRENTFRAMEPOS = static_cast<std::int32_t>(pos);
    // CURRENTUID is set last, because it marks the header as loaded.
    s.CURRENTUID = static_cast<std::int32_t>(SQIDX[s.CURRIDX - 1].UMSGID);
}

// MSGCHARS gets the control lines, each ended by a CR as a text line, and
// then the text; what does not fit into it is left out.
bool TSquishMsgBase::READTEXT() {
    if (!SQINFO) return false;
    auto& s = *SQINFO;
    s.TXTCTR = 0;
    s.txt_pos = 0;
    if (s.CURRENTUID == 0) return false;
    auto put = [&s](std::uint8_t c) {
        if (s.TXTCTR < k_sq_max_text) s.MSGCHARS[s.TXTCTR++] = c;
    };
    // `used` is the control area plus the text.
    const std::uint32_t used = s.FRAME.MSGLENGTH - k_sq_msghdr_size;
    // CONTROLLENGTH is clamped to `used`, so that used - ctl cannot wrap.
    const std::uint32_t ctl = std::min(s.FRAME.CONTROLLENGTH, used);
    const std::uint32_t at =
        static_cast<std::uint32_t>(s.CURRENTFRAMEPOS) + s.SQFSIZE + k_sq_msghdr_size;
    if (ctl > 0) {
        std::uint8_t raw[k_sq_max_control];
        // Only up to k_sq_max_control control bytes are read. The text still starts at at + ctl.
        const std::uint32_t n = std::min<std::uint32_t>(ctl, k_sq_max_control);
        if (!read_data(at, raw, n)) return false;
        for (std::uint32_t i = 0; i < n && raw[i] != 0; ++i) {
            if (raw[i] == 0x01 && s.TXTCTR > 0) put('\r');
            put(raw[i]);
        }
        if (s.TXTCTR > 0) put('\r');
    }
    // The text is read directly into MSGCHARS after the control lines, cut to the room left.
    const std::uint32_t len = std::min<std::uint32_t>(used - ctl, k_sq_max_text - s.TXTCTR);
    if (len > 0 && !read_data(at + ctl, s.MSGCHARS.data() + s.TXTCTR, len)) return false;
    s.TXTCTR = static_cast<std::uint16_t>(s.TXTCTR + len);
    return true;
}

void TSquishMsgBase::MSGTXTSTARTUP() {
    if (!SQINFO) return;
    INITMSGHDR();
    READTEXT();
    WRAPPED = false;
    // EOM is true at once when nothing was read or the text begins with NUL.
    EOM = SQINFO->TXTCTR == 0 || SQINFO->MSGCHARS[0] == 0;
}

// The text ends at its NUL or at the end of the stored bytes; EOM is set as
// soon as the last character has been handed out.
char TSquishMsgBase::GETCHAR() {
    if (!SQINFO) return '\0';
    auto& s = *SQINFO;
    if (s.txt_pos >= s.TXTCTR) {
        EOM = true;
        return '\0';
    }
    char c = static_cast<char>(s.MSGCHARS[s.txt_pos++]);
    // This looks one character ahead, so EOM is already set when the last character is returned.
    if (c == '\0' || s.txt_pos >= s.TXTCTR || s.MSGCHARS[s.txt_pos] == 0) EOM = true;
    return c;
}

std::int32_t TSquishMsgBase::GETTXTPOS() {
    return SQINFO ? SQINFO->txt_pos : 0;
}

void TSquishMsgBase::SETTXTPOS(std::int32_t TP) {
    if (!SQINFO) return;
    auto& s = *SQINFO;
    // The position is clamped to 0..TXTCTR, and EOM is recomputed for the new position.
    s.txt_pos = static_cast<std::uint16_t>(std::clamp<std::int32_t>(TP, 0, s.TXTCTR));
    EOM = s.txt_pos >= s.TXTCTR || s.MSGCHARS[s.txt_pos] == 0;
}

std::string TSquishMsgBase::GETFROM() {
    return SQINFO ? SQINFO->MSGHDR.MSGFROM : std::string();
}
std::string TSquishMsgBase::GETTO() {
    return SQINFO ? SQINFO->MSGHDR.MSGTO : std::string();
}
std::string TSquishMsgBase::GETSUBJ() {
    return SQINFO ? SQINFO->MSGHDR.SUBJ : std::string();
}
std::int32_t TSquishMsgBase::GETREFER() {
    return SQINFO ? static_cast<std::int32_t>(SQINFO->MSGHDR.REPLYTO) : 0;
}
std::int32_t TSquishMsgBase::GETSEEALSO() {
    // The "see also" link is the first entry of REPLIES.
    return SQINFO ? static_cast<std::int32_t>(SQINFO->MSGHDR.REPLIES[0]) : 0;
}

void TSquishMsgBase::GETORIG(TMsgAddr& ADDR) {
    if (!SQINFO) return;
    const auto& a = SQINFO->MSGHDR.ORIG;
    ADDR.ZONE = a.ZONE, ADDR.NET = a.NET, ADDR.NODE = a.NODE, ADDR.POINT = a.POINT;
}

void TSquishMsgBase::GETDEST(TMsgAddr& ADDR) {
    if (!SQINFO) return;
    const auto& a = SQINFO->MSGHDR.DEST;
    ADDR.ZONE = a.ZONE, ADDR.NET = a.NET, ADDR.NODE = a.NODE, ADDR.POINT = a.POINT;
}

namespace {

// DATEWRITTEN keeps the date word in its low half, the time word above.
TDosDateTime written_moment(const TSqMsgHeader& m) {
    // The two 16-bit halves are swapped before unpacking: 0xAAAABBBB becomes 0xBBBBAAAA.
    return unpack_dos_date((m.DATEWRITTEN >> 16) | (m.DATEWRITTEN << 16));
}

}  // namespace

std::string TSquishMsgBase::GETDATE() {
    if (!SQINFO) return std::string();
    const TDosDateTime dt = written_moment(SQINFO->MSGHDR);
    return two_digits(dt.MONTH) + "-" + two_digits(dt.DAY) + "-" + two_digits(dt.YEAR);
}

std::string TSquishMsgBase::GETTIME() {
    if (!SQINFO) return std::string();
    const TDosDateTime dt = written_moment(SQINFO->MSGHDR);
    return two_digits(dt.HOUR) + ":" + two_digits(dt.MIN);
}

bool TSquishMsgBase::ISDELETED() {
    return SQINFO && SQINFO->FRAME.FRAMETYPE == k_sq_frame_free;
}

// Writes MSGHDR back over the current message's header under the lock, the
// message found again by its number since others may have moved the index.
void TSquishMsgBase::REWRITEHDR() {
    if (!SQINFO) return;
    auto& s = *SQINFO;
    // The UID comes from the loaded header or, failing that, from the current entry.
    std::int32_t uid = s.CURRENTUID != 0 ? s.CURRENTUID : GETMSGNUM();
    if (uid <= 0) return;
    // The lock is taken only if it is not already held, and released only in that case.
    bool took = !s.LOCKED;
    if (took && !LOCKMSGBASE()) {
        s.ERROR = io_status(s.lock_error);
        return;
    }
    for (std::uint32_t i = 0; i < idx_count(s); ++i) {
        // The entry is matched by UID, because its position may have shifted.
        if (SQIDX[i].UMSGID != static_cast<std::uint32_t>(uid)) continue;
        TSqFrameHeader fr;
        std::uint32_t pos = SQIDX[i].OFS;
        if (READFRAME(pos, fr) && fr.FRAMETYPE == k_sq_frame_msg &&
            fr.FRAMELENGTH >= k_sq_msghdr_size && WRITEMSGHDR(pos + s.SQFSIZE, s.MSGHDR)) {
            // The hash is recomputed because MSGTO may have changed, and the record is written
            // back.
            SQIDX[i].HASH = SQHASHNAME(s.MSGHDR.MSGTO);
            (void)write_records(i, 1);  // a failure stays in the write error
            // CURRIDX follows the entry to its current position.
            s.CURRIDX = i + 1;
        } else if (s.ERROR == 0) {
            s.ERROR = k_sq_err_damaged;
        }
        break;
    }
    // A failed release is reported only when nothing failed before it.
    if (took && !release_lock() && s.ERROR == 0) s.ERROR = k_sq_err_damaged;
}

bool TSquishMsgBase::SETREAD(bool RS) {
    if (!SEEKFOUND()) return false;
    auto& s = *SQINFO;
    // The header is reloaded if the loaded one belongs to another entry.
    if (s.CURRENTUID != GETMSGNUM()) INITMSGHDR();
    // Nothing is written when there is no header or the flag already has the requested value.
    if (s.CURRENTUID == 0 || ((s.MSGHDR.ATTR & k_sqa_read) != 0) == RS) return false;
    SETATTR(k_sqa_read, RS);
    // ERROR is cleared so that the result reflects this rewrite alone.
    s.ERROR = 0;
    REWRITEHDR();
    return s.ERROR == 0;
}

void TSquishMsgBase::DELETEMSG() {
    // KILLMSG finds the message by UID and takes the lock if needed.
    if (SEEKFOUND()) KILLMSG(GETMSGNUM());
}

std::int32_t TSquishMsgBase::NUMBEROFMSGS() {
    if (!SQINFO || !SQINFO->SQDOPENED) return 0;
    std::uint8_t raw[4];
    // The count is read from offset 4 of the data file, so changes by other writers are seen.
    // ERROR is restored so a failed read leaves no error behind.
    const std::uint16_t keep = SQINFO->ERROR;
    const bool got = read_data(4, raw, 4);
    SQINFO->ERROR = keep;
    return got ? static_cast<std::int32_t>(binio::get32(raw)) : 0;
}

// The last-read number is the first 32-bit number of the .sql file.
std::int32_t TSquishMsgBase::GETLASTREAD() {
    if (!SQINFO) return 0;
    share::TShFile f;
    f.MODE = share::k_mode_ro_denynone;
    std::uint8_t raw[4] = {0, 0, 0, 0};
    std::size_t got = 0;
    TIoError err = share::SHASSIGN(f, file_name(".sql"));
    if (ok(err)) err = share::SHRESET(f, 1);
    if (ok(err)) err = share::read_at(f, raw, 4, 0, got);
    // A missing or short .sql file gives 0.
    if (!ok(err) || got != 4) return 0;
    return static_cast<std::int32_t>(binio::get32(raw));
}

void TSquishMsgBase::SETLASTREAD(std::int32_t LR) {
    if (!SQINFO) return;
    std::uint8_t raw[4];
    binio::put32(raw, static_cast<std::uint32_t>(LR));
    // The 4 bytes are written at offset 0; a failure is recorded in ERROR.
    const TIoError err = share::SAVEFILEPOS(file_name(".sql"), raw, 4, 0);
    if (!ok(err)) SQINFO->ERROR = io_status(err);
}

}  // namespace quilt
