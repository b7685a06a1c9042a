// Hudson back end: the read side. Messages of the board are found through
// MSGIDX.BBS, read in windows of up to 1000 records; a message's text is read
// block by block from its STARTREC.
#include <algorithm>

#include "msgbase/hudson/hudson.h"
#include "util/binio.h"
#include "util/fsys.h"

namespace quilt {

using namespace hudson;

// Loads the index window starting at record `start`.
bool THudsonMsgBase::seek_read(std::int32_t start) {
    THudsonMsgState& s = *MSGREC;
    std::uint16_t got = 0;
    s.SEEKSTART = start;
    s.SEEKNUMREAD = 0;
    if (start < 0 || !share::SHSEEKFILE(s.MSGIDXFILE, start) ||
        !share::SHREAD(s.MSGIDXFILE, SEEKARRAY.data(), static_cast<std::uint16_t>(SEEK_WINDOW), got))
        return false;
    s.SEEKNUMREAD = got;
    return true;
}

// Walks the index from record `from` in direction `step` (+1 or -1) to the
// first record of the board whose number is at least `min`, and makes it the
// current message. SEEKOVER tells whether none was found.
void THudsonMsgBase::seek_walk(std::int32_t from, int step, std::int32_t min) {
    THudsonMsgState& s = *MSGREC;
    const std::int32_t count = std::max(share::SHFILESIZE(s.MSGIDXFILE), 0);
    const auto window = static_cast<std::int32_t>(SEEK_WINDOW);
    std::int32_t found = -1;
    for (std::int32_t rec = from; rec >= 0 && rec < count; rec += step) {
        if (rec < s.SEEKSTART || rec >= s.SEEKSTART + s.SEEKNUMREAD) {
            const std::int32_t start = step > 0 ? rec : std::max(0, rec - window + 1);
            if (!seek_read(start) || rec >= s.SEEKSTART + s.SEEKNUMREAD) break;
        }
        const THudsonMsgIdx idx = decode_idx(&SEEKARRAY[(rec - s.SEEKSTART) * IDX_SIZE]);
        if (idx.BOARD == s.AREA && idx.MSGNUM >= min && idx.MSGNUM != 0xFFFF) {
            found = rec;
            s.CURRMSGNUM = idx.MSGNUM;
            break;
        }
    }
    s.SEEKOVER = found < 0;
    // Past the end when nothing was found forwards, before the start backwards.
    s.SEEKPOS = found >= 0 ? found : (step > 0 ? count : -1);
    if (found >= 0) s.MSGPOS = static_cast<std::uint16_t>(found);
}

void THudsonMsgBase::SEEKFIRST(std::int32_t MSGNUM) {
    MSGREC->SEEKNUMREAD = 0;
    seek_walk(0, 1, MSGNUM);
}

void THudsonMsgBase::SEEKNEXT() { seek_walk(MSGREC->SEEKPOS + 1, 1, 0); }

void THudsonMsgBase::SEEKPRIOR() {
    THudsonMsgState& s = *MSGREC;
    const std::int32_t count = std::max(share::SHFILESIZE(s.MSGIDXFILE), 0);
    seek_walk(std::min(s.SEEKPOS, count) - 1, -1, 0);
}

bool THudsonMsgBase::SEEKFOUND() { return !MSGREC->SEEKOVER; }

void THudsonMsgBase::INITMSGHDR() {
    THudsonMsgState& s = *MSGREC;
    std::uint8_t buf[HDR_SIZE];
    std::uint16_t got = 0;
    if (!share::SHSEEKFILE(s.MSGHDRFILE, s.MSGPOS) || !share::SHREAD(s.MSGHDRFILE, buf, 1, got)) {
        s.ERROR = share::FILEERROR ? share::FILEERROR : 25;
        return;
    }
    if (got != 1) {
        s.ERROR = share::ERR_NOT_FOUND;
        return;
    }
    s.MSGHDR = decode_hdr(buf);
    s.ORIGPOINT = 0;
    s.DESTPOINT = 0;
    s.REALMSGNUM = s.MSGHDR.MSGNUM;
    s.ERROR = 0;
}

void THudsonMsgBase::MSGTXTSTARTUP() {
    THudsonMsgState& s = *MSGREC;
    s.RDBLOCK = 0;
    s.RDOFS = 0;
    s.RDLOADED = -1;
    EOM = false;
    WRAPPED = false;
}

bool THudsonMsgBase::read_block(std::int32_t blk) {
    THudsonMsgState& s = *MSGREC;
    if (s.RDLOADED == blk) return true;
    std::uint16_t got = 0;
    if (!share::SHSEEKFILE(s.MSGTXTFILE, s.MSGHDR.STARTREC + blk) ||
        !share::SHREAD(s.MSGTXTFILE, s.RDBUF.data(), 1, got) || got != 1) {
        s.RDLOADED = -1;
        return false;
    }
    s.RDLOADED = blk;
    return true;
}

// Next character of the text; EOM after the last character of the last block.
char THudsonMsgBase::GETCHAR() {
    THudsonMsgState& s = *MSGREC;
    while (!EOM) {
        if (s.RDBLOCK >= s.MSGHDR.NUMRECS || !read_block(s.RDBLOCK)) {
            EOM = true;
            break;
        }
        if (s.RDOFS < s.RDBUF[0]) return static_cast<char>(s.RDBUF[1 + s.RDOFS++]);
        ++s.RDBLOCK;
        s.RDOFS = 0;
    }
    return '\0';
}

std::int32_t THudsonMsgBase::GETTXTPOS() {
    return MSGREC->RDBLOCK * static_cast<std::int32_t>(BLOCK_SIZE) + MSGREC->RDOFS;
}

void THudsonMsgBase::SETTXTPOS(std::int32_t TP) {
    MSGREC->RDBLOCK = TP / static_cast<std::int32_t>(BLOCK_SIZE);
    MSGREC->RDOFS = TP % static_cast<std::int32_t>(BLOCK_SIZE);
    EOM = false;
}

std::string THudsonMsgBase::GETFROM() { return MSGREC->MSGHDR.MSGFROM.str(); }
std::string THudsonMsgBase::GETTO() { return MSGREC->MSGHDR.MSGTO.str(); }
std::string THudsonMsgBase::GETSUBJ() { return MSGREC->MSGHDR.SUBJ.str(); }
std::uint16_t THudsonMsgBase::GETCOST() { return MSGREC->MSGHDR.COST; }
std::string THudsonMsgBase::GETDATE() { return MSGREC->MSGHDR.DATE.str(); }
std::string THudsonMsgBase::GETTIME() { return MSGREC->MSGHDR.TIME.str(); }
std::int32_t THudsonMsgBase::GETREFER() { return MSGREC->MSGHDR.REPLYTO; }
std::int32_t THudsonMsgBase::GETSEEALSO() { return MSGREC->MSGHDR.SEEALSO; }
// The number of the current message: found by a seek, or just written.
std::int32_t THudsonMsgBase::GETMSGNUM() { return MSGREC->CURRMSGNUM; }
std::int32_t THudsonMsgBase::GETREALMSGNUM() { return MSGREC->MSGHDR.MSGNUM; }
std::uint16_t THudsonMsgBase::GETSUBAREA() { return MSGREC->MSGHDR.AREA; }

void THudsonMsgBase::GETORIG(TMsgAddr& ADDR) {
    const THudsonMsgHdr& h = MSGREC->MSGHDR;
    ADDR.ZONE = h.ORIGZONE;
    ADDR.NET = static_cast<std::uint16_t>(h.ORIGNET);
    ADDR.NODE = static_cast<std::uint16_t>(h.ORIGNODE);
    ADDR.POINT = MSGREC->ORIGPOINT;
    ADDR.DOMAIN = "";
}

void THudsonMsgBase::GETDEST(TMsgAddr& ADDR) {
    const THudsonMsgHdr& h = MSGREC->MSGHDR;
    ADDR.ZONE = h.DESTZONE;
    ADDR.NET = static_cast<std::uint16_t>(h.DESTNET);
    ADDR.NODE = static_cast<std::uint16_t>(h.DESTNODE);
    ADDR.POINT = MSGREC->DESTPOINT;
    ADDR.DOMAIN = "";
}

bool THudsonMsgBase::ISLOCAL() { return MSGREC->MSGHDR.MSGATTR & MA_LOCAL; }
bool THudsonMsgBase::ISRCVD() { return MSGREC->MSGHDR.MSGATTR & MA_RECEIVED; }
bool THudsonMsgBase::ISPRIV() { return MSGREC->MSGHDR.MSGATTR & MA_PRIVATE; }
bool THudsonMsgBase::ISDELETED() { return MSGREC->MSGHDR.MSGATTR & MA_DELETED; }
bool THudsonMsgBase::ISECHOED() {
    return MSGREC->MSGHDR.MSGATTR & (MA_NETPENDING | MA_ECHOPENDING);
}
bool THudsonMsgBase::ISKILLSENT() { return MSGREC->MSGHDR.NETATTR & NA_KILLSENT; }
bool THudsonMsgBase::ISSENT() { return MSGREC->MSGHDR.NETATTR & NA_SENT; }
bool THudsonMsgBase::ISFATTACH() { return MSGREC->MSGHDR.NETATTR & NA_FATTACH; }
bool THudsonMsgBase::ISCRASH() { return MSGREC->MSGHDR.NETATTR & NA_CRASH; }
bool THudsonMsgBase::ISREQRCT() { return MSGREC->MSGHDR.NETATTR & NA_REQRCT; }
bool THudsonMsgBase::ISREQAUD() { return MSGREC->MSGHDR.NETATTR & NA_REQAUD; }
bool THudsonMsgBase::ISRETRCT() { return MSGREC->MSGHDR.NETATTR & NA_RETRCT; }
bool THudsonMsgBase::ISFILEREQ() { return MSGREC->MSGHDR.NETATTR & NA_FILEREQ; }
bool THudsonMsgBase::ISREAD() { return false; }
bool THudsonMsgBase::SETREAD(bool) { return false; }

std::int32_t THudsonMsgBase::GETMSGLOC() { return MSGREC->MSGPOS; }
void THudsonMsgBase::SETMSGLOC(std::int32_t ML) {
    MSGREC->MSGPOS = static_cast<std::uint16_t>(ML);
    MSGREC->SEEKPOS = ML;
}

// Writes the current header back at its record, and its to-index entry
// ("* Received *" once the message is received).
void THudsonMsgBase::REWRITEHDR() {
    THudsonMsgState& s = *MSGREC;
    std::uint8_t hdr[HDR_SIZE], toidx[TOIDX_SIZE];
    encode_hdr(s.MSGHDR, hdr);
    const bool deleted = s.MSGHDR.MSGATTR & MA_DELETED;
    const bool received = s.MSGHDR.MSGATTR & MA_RECEIVED;
    encode_toidx(deleted ? "* Deleted *" : received ? "* Received *" : s.MSGHDR.MSGTO.view(), toidx);
    if (share::SHSEEKFILE(s.MSGHDRFILE, s.MSGPOS)) share::SHWRITE(s.MSGHDRFILE, hdr, 1);
    if (share::SHSEEKFILE(s.MSGTOIDXFILE, s.MSGPOS)) share::SHWRITE(s.MSGTOIDXFILE, toidx, 1);
}

// Marks the current message deleted and takes it off the counters.
void THudsonMsgBase::DELETEMSG() {
    THudsonMsgState& s = *MSGREC;
    if (s.MSGHDR.MSGATTR & MA_DELETED) return;
    const bool was_locked = s.LOCKED;
    if (!was_locked && !LOCKMSGBASE()) return;
    s.MSGHDR.MSGATTR |= MA_DELETED;
    REWRITEHDR();
    const std::uint8_t board = s.MSGHDR.AREA;
    if (s.MSGINFO.ACTIVE > 0) --s.MSGINFO.ACTIVE;
    if (board >= 1 && board <= BOARDS && s.MSGINFO.AREAACTIVE[board - 1] > 0)
        --s.MSGINFO.AREAACTIVE[board - 1];
    if (!was_locked) UNLOCKMSGBASE();
}

std::int32_t THudsonMsgBase::GETHIGHMSGNUM() {
    if (!MSGREC->LOCKED) read_info();
    return MSGREC->MSGINFO.HIGHMSG;
}
std::int32_t THudsonMsgBase::GETNUMACTIVE() {
    if (!MSGREC->LOCKED) read_info();
    return MSGREC->MSGINFO.ACTIVE;
}
std::int32_t THudsonMsgBase::GETLOWMSGNUM() {
    if (!MSGREC->LOCKED) read_info();
    return MSGREC->MSGINFO.LOWMSG;
}
std::int32_t THudsonMsgBase::NUMBEROFMSGS() {
    THudsonMsgState& s = *MSGREC;
    if (!s.LOCKED) read_info();
    return s.AREA >= 1 && s.AREA <= BOARDS ? s.MSGINFO.AREAACTIVE[s.AREA - 1] : 0;
}

// Highest message number of the board in the index; 0 when it has none.
std::int32_t THudsonMsgBase::GETHIGHEST() {
    THudsonMsgState& s = *MSGREC;
    std::int32_t high = 0;
    for (std::int32_t start = 0; seek_read(start) && s.SEEKNUMREAD > 0; start += s.SEEKNUMREAD) {
        for (std::int32_t i = 0; i < s.SEEKNUMREAD; ++i) {
            THudsonMsgIdx idx = decode_idx(&SEEKARRAY[i * IDX_SIZE]);
            if (idx.BOARD == s.AREA && idx.MSGNUM != 0xFFFF) high = std::max<std::int32_t>(high, idx.MSGNUM);
        }
    }
    return high;
}

// LASTREAD.BBS: per user 200 words, the last-read number of board 1..200;
// this program reads and writes the first user's record.
std::int32_t THudsonMsgBase::GETLASTREAD() {
    THudsonMsgState& s = *MSGREC;
    share::TShFile f;
    share::SHASSIGN(f, file_path(LASTREAD_NAME));
    f.MODE = share::MODE_RO_DENYNONE;
    std::uint8_t buf[2];
    std::uint16_t got = 0;
    if (s.AREA < 1 || !share::SHRESET(f, 2) || !share::SHSEEKFILE(f, s.AREA - 1) ||
        !share::SHREAD(f, buf, 1, got) || got != 1)
        return 0;
    return binio::get16(buf);
}

void THudsonMsgBase::SETLASTREAD(std::int32_t LR) {
    THudsonMsgState& s = *MSGREC;
    if (s.AREA < 1) return;
    std::uint8_t buf[2];
    binio::put16(buf, static_cast<std::uint16_t>(LR));
    share::SAVEFILEPOS(file_path(LASTREAD_NAME), buf, 2, (s.AREA - 1) * 2);
}

}  // namespace quilt
