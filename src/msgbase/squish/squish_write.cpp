// Squish back end: frames, the free chain, WRITEMSG and the message limit.
//
// A message frame holds, after its 28-byte frame header:
//   the message header      238 bytes
//   the control area        CONTROLLENGTH bytes: control lines, each begun
//                           by ^A (0x01), then one NUL; none without lines
//   the text                lines ended by CR, then one NUL
// MSGLENGTH counts all three; FRAMELENGTH may be longer when a free frame
// was reused.
//
// Every offset taken from the files is checked before it is followed or
// written: a frame must lie wholly inside the data file, carry the frame
// signature and be of the kind expected, and its neighbours must point back
// at it. A change that meets a damaged structure is refused (or, for a
// neighbour's back link, skipped) rather than writing where it points.
#include <algorithm>

#include "msgbase/squish/squish.h"
#include "util/dosdate.h"

namespace quilt {

bool TSquishMsgBase::ok_frame(std::uint32_t pos, const TSqFrameHeader& fr) const {
    const auto& s = *SQINFO;
    std::int64_t end = static_cast<std::int64_t>(pos) + s.SQFSIZE + fr.FRAMELENGTH;
    return pos >= s.SQBSIZE && fr.ID == k_sq_frame_id && end <= s.sqd_size;
}

// The base header read under the lock can be followed: its offsets lie
// inside the data file, its count inside the index in memory, and records
// still to be filled in by another writer stand for the chain's last frames.
bool TSquishMsgBase::header_sane() {
    const auto& s = *SQINFO;
    const auto& b = s.SQBASE;
    if (s.SQFSIZE < k_sq_frame_size) return false;
    if (b.ENDFRAME < s.SQBSIZE || b.ENDFRAME > s.sqd_size) return false;
    for (std::uint32_t ofs : {b.BEGINFRAME, b.LASTFRAME, b.FIRSTFREE, b.LASTFREE}) {
        if (ofs == 0) continue;
        if (ofs < s.SQBSIZE || static_cast<std::int64_t>(ofs) + s.SQFSIZE > b.ENDFRAME)
            return false;
    }
    if ((b.BEGINFRAME == 0) != (b.LASTFRAME == 0)) return false;
    if (b.NUMMSG > s.SQIALLOC || b.NUMMSG > k_sq_max_idx) return false;
    return pending_tail_sane();
}

bool TSquishMsgBase::READFRAME(std::uint32_t FPOS, TSqFrameHeader& FR) {
    if (!SQINFO) return false;
    auto& s = *SQINFO;
    if (FPOS < s.SQBSIZE || static_cast<std::int64_t>(FPOS) + k_sq_frame_size > s.sqd_size) {
        s.ERROR = k_sq_err_damaged;
        return false;
    }
    std::uint8_t raw[k_sq_frame_size];
    if (!read_data(FPOS, raw, k_sq_frame_size)) return false;
    FR = decode_frame(raw);
    if (!ok_frame(FPOS, FR)) {
        s.ERROR = k_sq_err_damaged;
        return false;
    }
    return true;
}

bool TSquishMsgBase::WRITEFRAME(std::uint32_t FPOS, const TSqFrameHeader& FR) {
    if (!SQINFO) return false;
    if (FPOS < SQINFO->SQBSIZE) {
        SQINFO->ERROR = k_sq_err_damaged;
        return false;
    }
    std::uint8_t raw[k_sq_frame_size];
    encode_frame(FR, raw);
    return write_data(FPOS, raw, k_sq_frame_size);
}

bool TSquishMsgBase::UNLINKFRAME(std::uint32_t FPOS, const TSqFrameHeader& FR) {
    if (!SQINFO) return false;
    auto& s = *SQINFO;
    const std::uint16_t keep = s.ERROR;
    TSqFrameHeader prev, next;
    const bool fix_prev =
        FR.PREVFRAME != 0 && READFRAME(FR.PREVFRAME, prev) && prev.NEXTFRAME == FPOS;
    const bool fix_next =
        FR.NEXTFRAME != 0 && READFRAME(FR.NEXTFRAME, next) && next.PREVFRAME == FPOS;
    // A neighbour that could not be read is skipped on purpose.
    s.ERROR = keep;
    if (fix_prev) {
        prev.NEXTFRAME = FR.NEXTFRAME;
        if (!WRITEFRAME(FR.PREVFRAME, prev)) return false;
    }
    if (fix_next) {
        next.PREVFRAME = FR.PREVFRAME;
        if (!WRITEFRAME(FR.NEXTFRAME, next)) {
            // Put the first link back, so that the chain still holds FPOS
            // both ways; the failed write stays reported either way.
            if (fix_prev) {
                prev.NEXTFRAME = FPOS;
                (void)WRITEFRAME(FR.PREVFRAME, prev);
            }
            return false;
        }
    }
    return true;
}

bool TSquishMsgBase::LINKFRAMENEXT(TSqFrameHeader& FR, std::uint32_t OTHERFRAME,
                                   std::uint32_t FRAMEPOS) {
    if (OTHERFRAME == 0) return true;
    TSqFrameHeader other;
    if (!READFRAME(OTHERFRAME, other)) return false;
    other.NEXTFRAME = FRAMEPOS;
    if (!WRITEFRAME(OTHERFRAME, other)) return false;
    FR.PREVFRAME = OTHERFRAME;
    return true;
}

void TSquishMsgBase::LOADFREE() {
    if (!SQINFO) return;
    auto& s = *SQINFO;
    auto& cache = *FREEARRAY;
    cache.fill(TSqFreeEntry{});
    s.HIGHESTFREE = 0;
    std::uint32_t pos = s.SQBASE.FIRSTFREE;
    std::uint32_t prev = 0;
    const std::uint16_t keep = s.ERROR;
    while (pos != 0 && s.HIGHESTFREE < k_sq_max_free) {
        TSqFrameHeader fr;
        // The walk ends at the first frame that is not a proper member of the
        // chain; frames behind it are simply not reused.
        if (!READFRAME(pos, fr) || fr.FRAMETYPE != k_sq_frame_free || fr.PREVFRAME != prev) break;
        if (static_cast<std::int64_t>(pos) + s.SQFSIZE + fr.FRAMELENGTH > s.SQBASE.ENDFRAME) break;
        bool seen = false;
        for (std::uint16_t i = 0; i < s.HIGHESTFREE && !seen; ++i) seen = cache[i].FREEPOS == pos;
        if (seen) break;
        cache[s.HIGHESTFREE++] = TSqFreeEntry{pos, fr.FRAMELENGTH};
        prev = pos;
        pos = fr.NEXTFRAME;
    }
    s.ERROR = keep;
    s.FREELOADED = true;
}

bool TSquishMsgBase::FINDFRAME(std::uint32_t& FL, std::uint32_t& FRAMEPOS) {
    if (!SQINFO) return false;
    auto& s = *SQINFO;
    auto& cache = *FREEARRAY;
    if (!s.FREELOADED) LOADFREE();
    const std::uint16_t keep = s.ERROR;
    for (;;) {
        int best = -1;
        for (std::uint16_t i = 0; i < s.HIGHESTFREE; ++i) {
            const auto& e = cache[i];
            if (e.FREEPOS == 0 || e.FREESIZE <= FL) continue;
            if (best < 0 || e.FREESIZE < cache[static_cast<std::size_t>(best)].FREESIZE) best = i;
        }
        if (best < 0) break;
        const std::uint32_t pos = cache[static_cast<std::size_t>(best)].FREEPOS;
        cache[static_cast<std::size_t>(best)] = TSqFreeEntry{};
        TSqFrameHeader fr;
        // The cache may be stale; take the frame only if it still is what the
        // cache says it is.
        if (!READFRAME(pos, fr) || fr.FRAMETYPE != k_sq_frame_free || fr.FRAMELENGTH <= FL)
            continue;
        if (!UNLINKFRAME(pos, fr)) return false;
        if (s.SQBASE.FIRSTFREE == pos) s.SQBASE.FIRSTFREE = fr.NEXTFRAME;
        if (s.SQBASE.LASTFREE == pos) s.SQBASE.LASTFREE = fr.PREVFRAME;
        s.base_dirty = true;
        FL = fr.FRAMELENGTH;
        FRAMEPOS = pos;
        s.ERROR = keep;
        return true;
    }
    s.ERROR = keep;
    FL = 0;
    FRAMEPOS = s.SQBASE.ENDFRAME;
    return true;
}

bool TSquishMsgBase::WRITEMSGHDR(std::uint32_t FPOS, const TSqMsgHeader& MH) {
    if (!SQINFO) return false;
    std::uint8_t raw[k_sq_msghdr_size];
    encode_msghdr(MH, raw);
    return write_data(FPOS, raw, k_sq_msghdr_size);
}

std::uint32_t TSquishMsgBase::control_area_len() const {
    return SQINFO->control_len == 0 ? 0u : SQINFO->control_len + 1u;
}

bool TSquishMsgBase::WRITETEXT(std::uint32_t FPOS) {
    if (!SQINFO) return false;
    auto& s = *SQINFO;
    const std::uint32_t ctl = control_area_len();
    if (ctl > 0) {
        s.control[s.control_len] = 0;  // DOKLUDGELN keeps room for it
        if (!write_data(FPOS, s.control.data(), ctl)) return false;
    }
    if (s.TXTCTR == 0) return true;
    return write_data(FPOS + ctl, s.MSGCHARS.data(), s.TXTCTR);
}

std::uint16_t TSquishMsgBase::WRITEMSG() {
    if (!SQINFO) return k_sq_err_not_open;
    auto& s = *SQINFO;
    DOCHAR('\0');
    std::uint32_t written = 0;
    s.MSGHDR.AZDATE = sq_azdate(s.STRDATE, s.STRTIME, written);
    s.MSGHDR.DATEWRITTEN = written;
    const std::uint32_t arrived = GETDOSDATE();
    s.MSGHDR.DATEARRIVED = (arrived >> 16) | (arrived << 16);
    if (!s.SQDOPENED || !s.SQIOPENED) return k_sq_err_not_open;

    const bool took = !s.LOCKED;
    s.ERROR = 0;
    if (took && !LOCKMSGBASE()) return io_status(s.lock_error);
    std::uint16_t rc = write_locked();
    if (rc == 0 && !ok(s.write_error)) rc = io_status(s.write_error);
    if (took && !release_lock(true) && rc == 0)
        rc = s.ERROR != 0 ? s.ERROR : io_status(s.write_error);
    return rc;
}

// WRITEMSG under the lock: 0, or the status of what went wrong. Whatever was
// changed in memory before a failure is written back at the unlock.
std::uint16_t TSquishMsgBase::write_locked() {
    auto& s = *SQINFO;
    auto& b = s.SQBASE;
    // After a failed write under this lock the base is not trusted further.
    if (!ok(s.write_error)) return io_status(s.write_error);
    if (s.ERROR != 0) return s.ERROR;  // header or index could not be read
    if (s.SQIALLOC == 0) return s.ERROR = k_sq_err_no_index;
    if (!header_sane()) return s.ERROR = k_sq_err_damaged;

    if (b.NUMMSG >= s.SQIALLOC) {
        if (!WRITEIDX()) return s.ERROR;
        READIDX();
        if (s.SQIALLOC == 0) return s.ERROR = k_sq_err_no_index;
        if (b.NUMMSG >= s.SQIALLOC && !make_room()) {
            if (ok(s.write_error)) s.ERROR = k_sq_err_no_index;
            return s.ERROR;
        }
    }

    // The message chain's last frame must be sound before anything is written.
    TSqFrameHeader last;
    if (b.LASTFRAME != 0) {
        if (!READFRAME(b.LASTFRAME, last) || last.FRAMETYPE != k_sq_frame_msg ||
            last.NEXTFRAME != 0 ||
            static_cast<std::int64_t>(b.LASTFRAME) + s.SQFSIZE + last.FRAMELENGTH > b.ENDFRAME)
            return s.ERROR = k_sq_err_damaged;
    }

    const std::uint32_t ctl = control_area_len();
    const std::uint32_t msgsize = k_sq_msghdr_size + ctl + s.TXTCTR;
    std::uint32_t framesize = msgsize;
    std::uint32_t framepos = 0;
    if (!FINDFRAME(framesize, framepos)) return s.ERROR;
    const bool appended = framesize == 0;
    if (appended && static_cast<std::int64_t>(framepos) + s.SQFSIZE + msgsize > 0x7FFFFFFF)
        return s.ERROR = k_sq_err_damaged;

    TSqFrameHeader fr;
    fr.ID = k_sq_frame_id;
    fr.FRAMETYPE = k_sq_frame_msg;
    fr.PREVFRAME = b.LASTFRAME;
    fr.FRAMELENGTH = appended ? msgsize : framesize;
    fr.MSGLENGTH = msgsize;
    fr.CONTROLLENGTH = ctl;

    // Header and text first, the frame header next, the link from the chain
    // last: a frame taken from the free chain stays a free frame until its
    // content is in place, and no reader follows the chain into it before
    // its frame header is.
    if (!WRITEMSGHDR(framepos + s.SQFSIZE, s.MSGHDR) ||
        !WRITETEXT(framepos + s.SQFSIZE + k_sq_msghdr_size) || !WRITEFRAME(framepos, fr))
        return s.ERROR;
    if (b.LASTFRAME != 0) {
        if (!LINKFRAMENEXT(fr, b.LASTFRAME, framepos))
            return s.ERROR != 0 ? s.ERROR : k_sq_err_damaged;
    } else {
        b.BEGINFRAME = framepos;
    }
    b.LASTFRAME = framepos;
    if (appended) b.ENDFRAME = framepos + s.SQFSIZE + fr.FRAMELENGTH;

    const std::uint32_t entry = b.NUMMSG;
    b.NUMMSG += 1;
    SQIDX[entry] = TSqIndexRec{framepos, b.UID, SQHASHNAME(s.MSGHDR.MSGTO)};
    mark_index_dirty(entry, entry + 1);
    b.UID += 1;
    b.HIGHMSG = b.NUMMSG;
    s.base_dirty = true;
    // The message is in; a limit that cannot be enforced (a damaged entry
    // to delete) leaves its code in ERROR but does not undo the write. A
    // write that failed on the way is reported through the write error.
    KILLEXCESS();
    s.CURRIDX = b.NUMMSG;
    return 0;
}

// The index is full: when the message limit would delete the oldest
// unprotected message after this write anyway, delete it now to make room.
bool TSquishMsgBase::make_room() {
    auto& b = SQINFO->SQBASE;
    if (b.MAXMSG == 0 || b.MAXMSG <= b.SKIPMSG || b.NUMMSG < b.MAXMSG) return false;
    while (b.NUMMSG >= SQINFO->SQIALLOC) {
        if (!kill_entry(b.SKIPMSG + 1)) return false;
    }
    return true;
}

// Deletes the message of index entry ENTRY (1 = first): its frame leaves the
// message chain and joins the end of the free chain. False when the entry
// does not exist, its frame is not sound, index records still wait for
// another writer (they would have to move), or a write failed; memory is
// changed only once every write has been made.
bool TSquishMsgBase::kill_entry(std::uint32_t entry) {
    auto& s = *SQINFO;
    auto& b = s.SQBASE;
    const std::uint32_t n = b.NUMMSG;
    if (entry < 1 || entry > n || n > s.SQIALLOC) return false;
    if (first_pending() < n) return false;
    const std::uint32_t pos = SQIDX[entry - 1].OFS;
    TSqFrameHeader fr;
    if (!READFRAME(pos, fr) || fr.FRAMETYPE != k_sq_frame_msg) {
        s.ERROR = k_sq_err_damaged;
        return false;
    }

    // No free chain, or one whose end cannot be trusted: it starts afresh.
    const std::uint16_t keep = s.ERROR;
    TSqFrameHeader lastfree;
    const bool fresh_chain = b.FIRSTFREE == 0 || b.LASTFREE == 0 ||
                             !READFRAME(b.LASTFREE, lastfree) ||
                             lastfree.FRAMETYPE != k_sq_frame_free || lastfree.NEXTFRAME != 0;
    s.ERROR = keep;

    if (!UNLINKFRAME(pos, fr)) return false;
    TSqFrameHeader freed = fr;
    freed.FRAMETYPE = k_sq_frame_free;
    freed.NEXTFRAME = 0;
    freed.PREVFRAME = fresh_chain ? 0 : b.LASTFREE;
    if (!fresh_chain) {
        lastfree.NEXTFRAME = pos;
        if (!WRITEFRAME(b.LASTFREE, lastfree)) return false;
    }
    if (!WRITEFRAME(pos, freed)) return false;

    if (b.BEGINFRAME == pos) b.BEGINFRAME = fr.NEXTFRAME;
    if (b.LASTFRAME == pos) b.LASTFRAME = fr.PREVFRAME;
    if (fresh_chain) b.FIRSTFREE = pos;
    b.LASTFREE = pos;
    auto& cache = *FREEARRAY;
    for (std::uint16_t i = 0; i < k_sq_max_free; ++i) {
        if (cache[i].FREEPOS != 0) continue;
        cache[i] = TSqFreeEntry{pos, freed.FRAMELENGTH};
        if (i + 1 > s.HIGHESTFREE) s.HIGHESTFREE = static_cast<std::uint16_t>(i + 1);
        break;
    }
    b.NUMMSG -= 1;
    b.HIGHMSG = b.NUMMSG;
    std::copy(SQIDX.get() + entry, SQIDX.get() + n, SQIDX.get() + entry - 1);
    SQIDX[n - 1] = TSqIndexRec{};
    mark_index_dirty(entry - 1, n - 1);
    s.idx_removed = true;
    s.base_dirty = true;
    return true;
}

bool TSquishMsgBase::KILLMSG(std::int32_t MSGNUM) {
    if (!SQINFO) return false;
    auto& s = *SQINFO;
    const bool took = !s.LOCKED;
    if (took && !LOCKMSGBASE()) return false;
    bool killed = false;
    if (s.SQIALLOC == 0) {
        s.ERROR = k_sq_err_no_index;
    } else {
        const std::uint32_t n = std::min<std::uint32_t>(s.SQBASE.NUMMSG, s.SQIALLOC);
        for (std::uint32_t i = 0; i < n; ++i) {
            if (SQIDX[i].OFS == 0 || SQIDX[i].UMSGID != static_cast<std::uint32_t>(MSGNUM))
                continue;
            if (!header_sane())
                s.ERROR = k_sq_err_damaged;
            else
                killed = kill_entry(i + 1);
            break;
        }
    }
    if (took && !release_lock(true)) killed = false;
    return killed;
}

void TSquishMsgBase::KILLEXCESS() {
    if (!SQINFO) return;
    auto& s = *SQINFO;
    const bool took = !s.LOCKED;
    if (took && !LOCKMSGBASE()) return;
    auto& b = s.SQBASE;
    if (s.SQIALLOC == 0) {
        s.ERROR = k_sq_err_no_index;
    } else if (b.MAXMSG > 0 && b.MAXMSG > b.SKIPMSG && b.NUMMSG > b.MAXMSG) {
        // Each round must delete one message; one that cannot be deleted
        // ends the loop instead of repeating it for ever.
        if (!header_sane())
            s.ERROR = k_sq_err_damaged;
        else
            while (b.NUMMSG > b.MAXMSG && kill_entry(b.SKIPMSG + 1)) {
            }
    }
    if (took) (void)release_lock(true);
}

}  // namespace quilt
