// Hudson back end: the read side. Messages of the board are found through
// msgidx.bbs, read in windows of up to 1000 records; a message's text is read
// block by block from its STARTREC.
#include <algorithm>

#include "msgbase/hudson/hudson.h"
#include "util/binio.h"

namespace quilt {

using namespace hudson;

// Loads the index window starting at record `start`.
bool THudsonMsgBase::seek_read(std::int32_t start) {
    // seek_read sets SEEKSTART before anything can fail. A negative start or a failed read then
    // leaves SEEKNUMREAD at 0, so seek_walk finds every record outside the window and reads again.
    THudsonMsgState& s = *MSGREC;
    s.SEEKSTART = start;
    s.SEEKNUMREAD = 0;
    if (start < 0) return false;
    std::size_t got = 0;
    const TIoError err = share::read_at(s.MSGIDXFILE, SEEKARRAY->data(), SEEKARRAY->size(),
                                        static_cast<std::int64_t>(start) * k_idx_size, got);
    if (!ok(err)) return false;
    // Only whole records count when the read stops short at the end of the file. Seven bytes of
    // 3-byte records give 2 records, and the odd byte is ignored.
    s.SEEKNUMREAD = static_cast<std::int32_t>(got / k_idx_size);
    return true;
}

// Walks the index from record `from` forwards or backwards to the
// first record of the board whose number is at least `min`, and makes it the
// current message. SEEKOVER tells whether none was found.
void THudsonMsgBase::seek_walk(std::int32_t from, bool forward, std::int32_t min) {
    const int step = forward ? 1 : -1;
    THudsonMsgState& s = *MSGREC;
    // The index size is taken as a record count. A negative result becomes 0, so the walk does not
    // run and ends as not found.
    const std::int32_t count = std::max(share::SHFILESIZE(s.MSGIDXFILE), 0);
    const auto window = static_cast<std::int32_t>(k_seek_window);
    std::int32_t found = -1;
    for (std::int32_t rec = from; rec >= 0 && rec < count; rec += step) {
        if (rec < s.SEEKSTART || rec >= s.SEEKSTART + s.SEEKNUMREAD) {
            // A backwards window ends at `rec`, so the next 999 steps back stay inside it. From
            // rec 2500 the window starts at 1501; from rec 300 it is clamped to start at 0.
            const std::int32_t start = forward ? rec : std::max(0, rec - window + 1);
            // The walk stops when the read fails or the file proved shorter than `count`, so `rec`
            // was not read.
            if (!seek_read(start) || rec >= s.SEEKSTART + s.SEEKNUMREAD) break;
        }
        const THudsonMsgIdx idx =
            decode_idx(&(*SEEKARRAY)[static_cast<std::size_t>(rec - s.SEEKSTART) * k_idx_size]);
        // Index entries numbered 0xFFFF are passed over here and in GETHIGHEST.
        if (idx.BOARD == s.AREA && idx.MSGNUM >= min && idx.MSGNUM != 0xFFFF) {
            found = rec;
            s.CURRMSGNUM = idx.MSGNUM;
            break;
        }
    }
    // A walk that finds nothing leaves MSGPOS alone, so a later INITMSGHDR reads the last found
    // header again.
    s.SEEKOVER = found < 0;
    // Past the end when nothing was found forwards, before the start backwards.
    s.SEEKPOS = found >= 0 ? found : (forward ? count : -1);
    if (found >= 0) s.MSGPOS = static_cast<std::uint16_t>(found);
}

void THudsonMsgBase::SEEKFIRST(std::int32_t MSGNUM) {
    if (!ready()) return;
    // Emptying the window makes the first seek read the index from disk rather than use records
    // loaded before it changed.
    MSGREC->SEEKNUMREAD = 0;
    seek_walk(0, true, MSGNUM);
}

void THudsonMsgBase::SEEKNEXT() {
    // After a backwards walk found nothing, SEEKPOS is -1, so the next forward walk starts at
    // record 0.
    if (ready()) seek_walk(MSGREC->SEEKPOS + 1, true, 0);
}

void THudsonMsgBase::SEEKPRIOR() {
    if (!ready()) return;
    THudsonMsgState& s = *MSGREC;
    const std::int32_t count = std::max(share::SHFILESIZE(s.MSGIDXFILE), 0);
    // After a forward walk found nothing, SEEKPOS equals count, so this starts at the last record.
    // The clamp also covers an index that shrank since SEEKPOS was set.
    seek_walk(std::min(s.SEEKPOS, count) - 1, false, 0);
}

bool THudsonMsgBase::SEEKFOUND() {
    return ready() && !MSGREC->SEEKOVER;
}

void THudsonMsgBase::INITMSGHDR() {
    if (!ready()) return;
    THudsonMsgState& s = *MSGREC;
    std::uint8_t buf[k_hdr_size];
    std::size_t got = 0;
    // Header records are read by position, not by number: MSGPOS 10 reads bytes 1870..2056.
    const TIoError err = share::read_at(s.MSGHDRFILE, buf, k_hdr_size,
                                        static_cast<std::int64_t>(s.MSGPOS) * k_hdr_size, got);
    if (!ok(err) || got != k_hdr_size) {
        // A short read means the record lies past the end of msghdr.bbs, so it is reported as not
        // found rather than as an I/O error.
        s.ERROR = ok(err) ? k_status_not_found : io_status(err);
        return;
    }
    s.MSGHDR = decode_hdr(buf);
    // The header layout has no point fields, so both points are reset to 0 for every message read.
    s.ORIGPOINT = 0;
    s.DESTPOINT = 0;
    s.REALMSGNUM = s.MSGHDR.MSGNUM;
    s.ERROR = 0;
}

void THudsonMsgBase::MSGTXTSTARTUP() {
    if (!ready()) return;
    THudsonMsgState& s = *MSGREC;
    s.RDBLOCK = 0;
    s.RDOFS = 0;
    // Setting RDLOADED to -1 makes read_block load block 0 again, even if the buffer still holds
    // block 0 of the message read before.
    s.RDLOADED = -1;
    EOM = false;
    WRAPPED = false;
}

bool THudsonMsgBase::read_block(std::int32_t blk) {
    THudsonMsgState& s = *MSGREC;
    // The block already in RDBUF is reused, so reading characters one by one costs one read per
    // block.
    if (s.RDLOADED == blk) return true;
    std::size_t got = 0;
    // Text blocks follow on from the header's STARTREC. With STARTREC 100, block 2 is record 102
    // of msgtxt.bbs.
    const std::int64_t at = (static_cast<std::int64_t>(s.MSGHDR.STARTREC) + blk) * k_block_size;
    const TIoError err = share::read_at(s.MSGTXTFILE, s.RDBUF.data(), k_block_size, at, got);
    if (!ok(err) || got != k_block_size) {
        s.RDLOADED = -1;
        return false;
    }
    s.RDLOADED = blk;
    return true;
}

// Next character of the text; EOM after the last character of the last block.
char THudsonMsgBase::GETCHAR() {
    if (!ready()) {
        EOM = true;
        return '\0';
    }
    THudsonMsgState& s = *MSGREC;
    while (!EOM) {
        // The message ends at NUMRECS blocks, or earlier if a block cannot be read in full.
        if (s.RDBLOCK >= s.MSGHDR.NUMRECS || !read_block(s.RDBLOCK)) {
            EOM = true;
            break;
        }
        // The first byte of a block counts its characters, which follow from byte 1 on. When RDOFS
        // reaches that count, the loop moves to the next block, and a block whose count is 0 is
        // skipped.
        if (s.RDOFS < s.RDBUF[0])
            return static_cast<char>(s.RDBUF[1 + static_cast<std::size_t>(s.RDOFS++)]);
        ++s.RDBLOCK;
        s.RDOFS = 0;
    }
    return '\0';
}

std::int32_t THudsonMsgBase::GETTXTPOS() {
    if (!ready()) return 0;
    // The position packs block and offset so that SETTXTPOS can split them again: block 3, offset
    // 10 gives 3 * k_block_size + 10.
    return MSGREC->RDBLOCK * static_cast<std::int32_t>(k_block_size) + MSGREC->RDOFS;
}

void THudsonMsgBase::SETTXTPOS(std::int32_t TP) {
    if (!ready()) return;
    MSGREC->RDBLOCK = TP / static_cast<std::int32_t>(k_block_size);
    MSGREC->RDOFS = TP % static_cast<std::int32_t>(k_block_size);
    // EOM is cleared so that GETCHAR reads again from the restored position, even after the text
    // ran out.
    EOM = false;
}

std::string THudsonMsgBase::GETFROM() {
    return ready() ? MSGREC->MSGHDR.MSGFROM.str() : "";
}
std::string THudsonMsgBase::GETTO() {
    return ready() ? MSGREC->MSGHDR.MSGTO.str() : "";
}
std::string THudsonMsgBase::GETSUBJ() {
    return ready() ? MSGREC->MSGHDR.SUBJ.str() : "";
}
std::uint16_t THudsonMsgBase::GETCOST() {
    return ready() ? MSGREC->MSGHDR.COST : 0;
}
std::string THudsonMsgBase::GETDATE() {
    return ready() ? MSGREC->MSGHDR.DATE.str() : "";
}
std::string THudsonMsgBase::GETTIME() {
    return ready() ? MSGREC->MSGHDR.TIME.str() : "";
}
std::int32_t THudsonMsgBase::GETREFER() {
    return ready() ? MSGREC->MSGHDR.REPLYTO : 0;
}
std::int32_t THudsonMsgBase::GETSEEALSO() {
    return ready() ? MSGREC->MSGHDR.SEEALSO : 0;
}
// The number of the current message: found by a seek, or just written.
std::int32_t THudsonMsgBase::GETMSGNUM() {
    return ready() ? MSGREC->CURRMSGNUM : 0;
}
std::int32_t THudsonMsgBase::GETREALMSGNUM() {
    return ready() ? MSGREC->MSGHDR.MSGNUM : 0;
}
std::uint16_t THudsonMsgBase::GETSUBAREA() {
    return ready() ? MSGREC->MSGHDR.AREA : 0;
}

void THudsonMsgBase::GETORIG(TMsgAddr& ADDR) {
    if (!ready()) return;
    const THudsonMsgHdr& h = MSGREC->MSGHDR;
    ADDR.ZONE = h.ORIGZONE;
    // Net and node are stored signed in the header. The casts give them back as unsigned, so -1
    // becomes 65535.
    ADDR.NET = static_cast<std::uint16_t>(h.ORIGNET);
    ADDR.NODE = static_cast<std::uint16_t>(h.ORIGNODE);
    ADDR.POINT = MSGREC->ORIGPOINT;
    // Hudson headers carry no domain, so it is always returned empty.
    ADDR.DOMAIN = "";
}

void THudsonMsgBase::GETDEST(TMsgAddr& ADDR) {
    if (!ready()) return;
    const THudsonMsgHdr& h = MSGREC->MSGHDR;
    ADDR.ZONE = h.DESTZONE;
    ADDR.NET = static_cast<std::uint16_t>(h.DESTNET);
    ADDR.NODE = static_cast<std::uint16_t>(h.DESTNODE);
    ADDR.POINT = MSGREC->DESTPOINT;
    ADDR.DOMAIN = "";
}

namespace {

// The member pointer selects MSGATTR or NETATTR. The result is true if any of `bits` is set, and
// false when no base is open and `state()` gives null.
bool has(const THudsonMsgState* s, std::uint8_t THudsonMsgHdr::*field, std::uint8_t bits) {
    return s != nullptr && ((s->MSGHDR.*field) & bits) != 0;
}

}  // namespace

bool THudsonMsgBase::ISLOCAL() {
    return has(state(), &THudsonMsgHdr::MSGATTR, k_msg_local);
}
bool THudsonMsgBase::ISRCVD() {
    return has(state(), &THudsonMsgHdr::MSGATTR, k_msg_received);
}
bool THudsonMsgBase::ISPRIV() {
    return has(state(), &THudsonMsgHdr::MSGATTR, k_msg_private);
}
bool THudsonMsgBase::ISDELETED() {
    return has(state(), &THudsonMsgHdr::MSGATTR, k_msg_deleted);
}
bool THudsonMsgBase::ISECHOED() {
    // A message counts as echoed while either of its pending flags is set.
    return has(state(), &THudsonMsgHdr::MSGATTR, k_msg_net_pending | k_msg_echo_pending);
}
bool THudsonMsgBase::ISKILLSENT() {
    return has(state(), &THudsonMsgHdr::NETATTR, k_net_killsent);
}
bool THudsonMsgBase::ISSENT() {
    return has(state(), &THudsonMsgHdr::NETATTR, k_net_sent);
}
bool THudsonMsgBase::ISFATTACH() {
    return has(state(), &THudsonMsgHdr::NETATTR, k_net_fattach);
}
bool THudsonMsgBase::ISCRASH() {
    return has(state(), &THudsonMsgHdr::NETATTR, k_net_crash);
}
bool THudsonMsgBase::ISREQRCT() {
    return has(state(), &THudsonMsgHdr::NETATTR, k_net_reqrct);
}
bool THudsonMsgBase::ISREQAUD() {
    return has(state(), &THudsonMsgHdr::NETATTR, k_net_reqaud);
}
bool THudsonMsgBase::ISRETRCT() {
    return has(state(), &THudsonMsgHdr::NETATTR, k_net_retrct);
}
bool THudsonMsgBase::ISFILEREQ() {
    return has(state(), &THudsonMsgHdr::NETATTR, k_net_filereq);
}
bool THudsonMsgBase::ISREAD() {
    return false;
}
bool THudsonMsgBase::SETREAD(bool) {
    return false;
}

std::int32_t THudsonMsgBase::GETMSGLOC() {
    return ready() ? MSGREC->MSGPOS : 0;
}
void THudsonMsgBase::SETMSGLOC(std::int32_t ML) {
    if (!ready()) return;
    // SEEKPOS moves too, so SEEKNEXT and SEEKPRIOR carry on from this record. MSGPOS keeps only
    // the low 16 bits of ML.
    MSGREC->MSGPOS = static_cast<std::uint16_t>(ML);
    MSGREC->SEEKPOS = ML;
}

// Writes the current header back at its record, and its to-index entry
// ("* Received *" once the message is received). A failure is kept for
// write_error() and the next WRITEMSG.
void THudsonMsgBase::REWRITEHDR() {
    if (!ready()) return;
    THudsonMsgState& s = *MSGREC;
    std::uint8_t hdr[k_hdr_size], toidx[k_toidx_size];
    encode_hdr(s.MSGHDR, hdr);
    // A deleted message is shown as deleted in the to-index even when it is also marked received.
    const bool deleted = (s.MSGHDR.MSGATTR & k_msg_deleted) != 0;
    const bool received = (s.MSGHDR.MSGATTR & k_msg_received) != 0;
    encode_toidx(deleted    ? "* Deleted *"
                 : received ? "* Received *"
                            : s.MSGHDR.MSGTO.view(),
                 toidx);
    keep_write_error(share::write_at(s.MSGHDRFILE, hdr, k_hdr_size,
                                     static_cast<std::int64_t>(s.MSGPOS) * k_hdr_size));
    keep_write_error(share::write_at(s.MSGTOIDXFILE, toidx, k_toidx_size,
                                     static_cast<std::int64_t>(s.MSGPOS) * k_toidx_size));
}

// Marks the current message deleted, takes it off the counters and out of
// both export lists, all under the base lock.
void THudsonMsgBase::DELETEMSG() {
    if (!ready()) return;
    THudsonMsgState& s = *MSGREC;
    // A message already marked deleted returns early, so the counters are never decremented twice
    // for it.
    if (s.MSGHDR.MSGATTR & k_msg_deleted) return;
    // If the caller already holds the base lock, it is neither taken nor released here, so a
    // caller's batch stays under one lock.
    const bool was_locked = s.LOCKED;
    if (!was_locked && lock_base() != 0) {
        // When the lock cannot be taken, nothing has been changed; only the busy status is kept.
        keep_write_error(TIoError::busy);
        return;
    }
    s.MSGHDR.MSGATTR |= k_msg_deleted;
    REWRITEHDR();
    // Removing a record that a list does not hold, or from a list that is missing, changes
    // nothing. The undo data is dropped because a deletion is not rolled back here.
    for (const char* list : {k_netmail_list_name, k_echomail_list_name}) {
        TListUndo undo;
        keep_write_error(update_export_list(list, s.MSGPOS, false, undo));
    }
    const std::uint8_t board = s.MSGHDR.AREA;
    // Both counters stop at 0. Board N is counted in AREAACTIVE[N - 1], so board 1 uses index 0,
    // and boards outside 1..k_boards touch only ACTIVE.
    if (s.MSGINFO.ACTIVE > 0) --s.MSGINFO.ACTIVE;
    if (board >= 1 && board <= k_boards && s.MSGINFO.AREAACTIVE[board - 1u] > 0)
        --s.MSGINFO.AREAACTIVE[board - 1u];
    if (!was_locked) keep_write_error(unlock_base());
}

std::int32_t THudsonMsgBase::GETHIGHMSGNUM() {
    if (!ready()) return 0;
    // While the base is locked, the counters held in memory are returned without rereading them,
    // since DELETEMSG changes them there.
    if (!MSGREC->LOCKED) (void)read_info();  // the counters as last read otherwise
    return MSGREC->MSGINFO.HIGHMSG;
}
std::int32_t THudsonMsgBase::GETNUMACTIVE() {
    if (!ready()) return 0;
    if (!MSGREC->LOCKED) (void)read_info();
    return MSGREC->MSGINFO.ACTIVE;
}
std::int32_t THudsonMsgBase::GETLOWMSGNUM() {
    if (!ready()) return 0;
    if (!MSGREC->LOCKED) (void)read_info();
    return MSGREC->MSGINFO.LOWMSG;
}
std::int32_t THudsonMsgBase::NUMBEROFMSGS() {
    if (!ready()) return 0;
    THudsonMsgState& s = *MSGREC;
    if (!s.LOCKED) (void)read_info();
    // A current board outside 1..k_boards has no counter, so it reports 0 messages.
    return s.AREA >= 1 && s.AREA <= k_boards ? s.MSGINFO.AREAACTIVE[s.AREA - 1u] : 0;
}

// Highest message number of the board in the index; 0 when it has none.
std::int32_t THudsonMsgBase::GETHIGHEST() {
    if (!ready()) return 0;
    THudsonMsgState& s = *MSGREC;
    std::int32_t high = 0;
    // The whole index is scanned window by window until a read fails or returns no records. Moving
    // the window is harmless to seek_walk, which checks its bounds on every step.
    for (std::int32_t start = 0; seek_read(start) && s.SEEKNUMREAD > 0; start += s.SEEKNUMREAD) {
        for (std::int32_t i = 0; i < s.SEEKNUMREAD; ++i) {
            const THudsonMsgIdx idx =
                decode_idx(&(*SEEKARRAY)[static_cast<std::size_t>(i) * k_idx_size]);
            if (idx.BOARD == s.AREA && idx.MSGNUM != 0xFFFF)
                high = std::max<std::int32_t>(high, idx.MSGNUM);
        }
    }
    return high;
}

// lastread.bbs: per user 200 words, the last-read number of board 1..200;
// this program reads and writes the first user's record.
std::int32_t THudsonMsgBase::GETLASTREAD() {
    // Without a board of at least 1, the offset would be negative, so 0 is returned instead.
    if (!ready() || MSGREC->AREA < 1) return 0;
    THudsonMsgState& s = *MSGREC;
    share::TShFile f;
    if (!ok(share::SHASSIGN(f, file_path(k_lastread_name)))) return 0;
    f.MODE = share::k_mode_ro_denynone;
    if (!ok(share::SHRESET(f, 2))) return 0;
    std::uint8_t buf[2];
    std::size_t got = 0;
    // Board N's word sits at byte (N - 1) * 2 of the first user's record, so board 5 is read at
    // offset 8.
    const TIoError err = share::read_at(f, buf, 2, std::int64_t{s.AREA - 1} * 2, got);
    (void)share::SHCLOSE(f);  // opened for reading only
    // A failed or short read reads as 0, the same as a board with nothing read.
    return ok(err) && got == 2 ? binio::get16(buf) : 0;
}

void THudsonMsgBase::SETLASTREAD(std::int32_t LR) {
    if (!ready() || MSGREC->AREA < 1) return;
    THudsonMsgState& s = *MSGREC;
    std::uint8_t buf[2];
    // Only the low 16 bits are stored, so 70000 is written as 4464.
    binio::put16(buf, static_cast<std::uint16_t>(LR));
    // The word is written at the same offset that GETLASTREAD reads. A failure is kept like other
    // write errors.
    keep_write_error(share::SAVEFILEPOS(file_path(k_lastread_name), buf, 2, (s.AREA - 1) * 2));
}

}  // namespace quilt
