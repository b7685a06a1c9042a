// Squish back end: frames, the free chain, WRITEMSG and the message limit.
//
// Every offset taken from the files is checked before it is followed or
// written: a frame must lie wholly inside the data file, carry the frame
// signature and be of the kind expected, and its neighbours must point back
// at it. A change that meets a damaged structure is refused (or, for a
// neighbour's back link, skipped) rather than writing where it points.
#include "msgbase/squish/squish.h"

namespace quilt {

bool TSquishMsgBase::ok_frame(std::uint32_t pos, const TSqFrameHeader& fr) const {
    const auto& s = *SQINFO;
    std::int64_t end = static_cast<std::int64_t>(pos) + s.SQFSIZE + fr.FRAMELENGTH;
    return pos >= s.SQBSIZE && fr.ID == SQ_FRAME_ID && end <= s.sqd_size;
}

// The base header read under the lock can be followed: its offsets lie
// inside the data file and its count inside the index.
bool TSquishMsgBase::header_sane() const {
    const auto& s = *SQINFO;
    const auto& b = s.SQBASE;
    if (s.SQFSIZE < SQ_FRAME_SIZE) return false;
    if (b.ENDFRAME < s.SQBSIZE || b.ENDFRAME > s.sqd_size) return false;
    for (std::uint32_t ofs : {b.BEGINFRAME, b.LASTFRAME, b.FIRSTFREE, b.LASTFREE}) {
        if (ofs == 0) continue;
        if (ofs < s.SQBSIZE || static_cast<std::int64_t>(ofs) + s.SQFSIZE > b.ENDFRAME) return false;
    }
    if ((b.BEGINFRAME == 0) != (b.LASTFRAME == 0)) return false;
    return b.NUMMSG <= s.idx_loaded && b.NUMMSG <= SQ_MAXIDX;
}

bool TSquishMsgBase::READFRAME(std::uint32_t FPOS, TSqFrameHeader& FR) {
    auto& s = *SQINFO;
    if (FPOS < s.SQBSIZE || static_cast<std::int64_t>(FPOS) + SQ_FRAME_SIZE > s.sqd_size) {
        s.ERROR = SQERR_DAMAGED;
        return false;
    }
    std::uint8_t raw[SQ_FRAME_SIZE];
    if (!read_at(FPOS, raw, SQ_FRAME_SIZE)) return false;
    FR = decode_frame(raw);
    if (!ok_frame(FPOS, FR)) {
        s.ERROR = SQERR_DAMAGED;
        return false;
    }
    return true;
}

bool TSquishMsgBase::WRITEFRAME(std::uint32_t FPOS, const TSqFrameHeader& FR) {
    if (FPOS < SQINFO->SQBSIZE) {
        SQINFO->ERROR = SQERR_DAMAGED;
        return false;
    }
    std::uint8_t raw[SQ_FRAME_SIZE];
    encode_frame(FR, raw);
    return write_at(FPOS, raw, SQ_FRAME_SIZE);
}

void TSquishMsgBase::UNLINKFRAME(std::uint32_t FPOS, const TSqFrameHeader& FR) {
    TSqFrameHeader other;
    if (FR.PREVFRAME != 0 && READFRAME(FR.PREVFRAME, other) && other.NEXTFRAME == FPOS) {
        other.NEXTFRAME = FR.NEXTFRAME;
        WRITEFRAME(FR.PREVFRAME, other);
    }
    if (FR.NEXTFRAME != 0 && READFRAME(FR.NEXTFRAME, other) && other.PREVFRAME == FPOS) {
        other.PREVFRAME = FR.PREVFRAME;
        WRITEFRAME(FR.NEXTFRAME, other);
    }
}

bool TSquishMsgBase::LINKFRAMENEXT(TSqFrameHeader& FR, std::uint32_t OTHERFRAME, std::uint32_t FRAMEPOS) {
    if (OTHERFRAME == 0) return true;
    TSqFrameHeader other;
    if (!READFRAME(OTHERFRAME, other)) return false;
    other.NEXTFRAME = FRAMEPOS;
    if (!WRITEFRAME(OTHERFRAME, other)) return false;
    FR.PREVFRAME = OTHERFRAME;
    return true;
}

void TSquishMsgBase::LOADFREE() {
    auto& s = *SQINFO;
    std::fill(FREEARRAY.begin(), FREEARRAY.end(), TSqFreeEntry{});
    s.HIGHESTFREE = 0;
    std::uint32_t pos = s.SQBASE.FIRSTFREE;
    std::uint32_t prev = 0;
    std::uint16_t keep = s.ERROR;
    while (pos != 0 && s.HIGHESTFREE < SQ_MAXFREE) {
        TSqFrameHeader fr;
        // The walk ends at the first frame that is not a proper member of the
        // chain; frames behind it are simply not reused.
        if (!READFRAME(pos, fr) || fr.FRAMETYPE != SQ_FRAME_FREE || fr.PREVFRAME != prev) break;
        if (static_cast<std::int64_t>(pos) + s.SQFSIZE + fr.FRAMELENGTH > s.SQBASE.ENDFRAME) break;
        bool seen = false;
        for (std::uint16_t i = 0; i < s.HIGHESTFREE && !seen; ++i) seen = FREEARRAY[i].FREEPOS == pos;
        if (seen) break;
        FREEARRAY[s.HIGHESTFREE++] = TSqFreeEntry{pos, fr.FRAMELENGTH};
        prev = pos;
        pos = fr.NEXTFRAME;
    }
    s.ERROR = keep;
    s.FREELOADED = true;
}

void TSquishMsgBase::FINDFRAME(std::uint32_t& FL, std::uint32_t& FRAMEPOS) {
    auto& s = *SQINFO;
    if (!s.FREELOADED) LOADFREE();
    std::uint16_t keep = s.ERROR;
    for (;;) {
        int best = -1;
        for (std::uint16_t i = 0; i < s.HIGHESTFREE; ++i) {
            const auto& e = FREEARRAY[i];
            if (e.FREEPOS == 0 || e.FREESIZE <= FL) continue;
            if (best < 0 || e.FREESIZE < FREEARRAY[best].FREESIZE) best = i;
        }
        if (best < 0) break;
        std::uint32_t pos = FREEARRAY[best].FREEPOS;
        FREEARRAY[best] = TSqFreeEntry{};
        TSqFrameHeader fr;
        // The cache may be stale; take the frame only if it still is what the
        // cache says it is.
        if (!READFRAME(pos, fr) || fr.FRAMETYPE != SQ_FRAME_FREE || fr.FRAMELENGTH <= FL) continue;
        UNLINKFRAME(pos, fr);
        if (s.SQBASE.FIRSTFREE == pos) s.SQBASE.FIRSTFREE = fr.NEXTFRAME;
        if (s.SQBASE.LASTFREE == pos) s.SQBASE.LASTFREE = fr.PREVFRAME;
        FL = fr.FRAMELENGTH;
        FRAMEPOS = pos;
        s.ERROR = keep;
        return;
    }
    s.ERROR = keep;
    FL = 0;
    FRAMEPOS = s.SQBASE.ENDFRAME;
}

bool TSquishMsgBase::WRITEMSGHDR(std::uint32_t FPOS, const TSqMsgHeader& MH) {
    std::uint8_t raw[SQ_MSGHDR_SIZE];
    encode_msghdr(MH, raw);
    return write_at(FPOS, raw, SQ_MSGHDR_SIZE);
}

bool TSquishMsgBase::WRITETEXT(std::uint32_t FPOS) {
    auto& s = *SQINFO;
    if (s.TXTCTR == 0) return true;
    return write_at(FPOS, s.MSGCHARS.data(), s.TXTCTR);
}

std::uint16_t TSquishMsgBase::WRITEMSG() {
    if (!SQINFO) return SQERR_NOTOPEN;
    auto& s = *SQINFO;
    DOCHAR('\0');
    std::uint32_t written = 0;
    s.MSGHDR.AZDATE = sq_azdate(s.STRDATE, s.STRTIME, written);
    s.MSGHDR.DATEWRITTEN = written;
    std::uint32_t arrived = share::GETDOSDATE();
    s.MSGHDR.DATEARRIVED = (arrived >> 16) | (arrived << 16);
    if (!s.SQDOPENED || !s.SQIOPENED) return SQERR_NOTOPEN;

    bool took = !s.LOCKED;
    s.ERROR = 0;
    if (took && !LOCKMSGBASE()) return SQERR_LOCK;
    bool changed = false;
    std::uint16_t rc = write_locked(changed);
    if (took && !release_lock(changed) && rc == 0) rc = s.ERROR ? s.ERROR : SQERR_DAMAGED;
    return rc;
}

// WRITEMSG under the lock. `changed` tells whether the files were touched,
// so that the header and index must be written back even on failure.
std::uint16_t TSquishMsgBase::write_locked(bool& changed) {
    auto& s = *SQINFO;
    auto& b = s.SQBASE;
    changed = false;
    if (s.ERROR != 0) return s.ERROR;  // header or index could not be read
    if (s.SQIALLOC == 0) return s.ERROR = SQERR_NOINDEX;
    if (!header_sane()) return s.ERROR = SQERR_DAMAGED;

    if (b.NUMMSG >= s.SQIALLOC) {
        if (!WRITEIDX()) return s.ERROR;
        READIDX();
        if (s.SQIALLOC == 0) return s.ERROR = SQERR_NOINDEX;
        if (b.NUMMSG >= s.SQIALLOC) {
            std::uint32_t before = b.NUMMSG;
            if (!make_room()) {
                changed = b.NUMMSG != before;
                return s.ERROR = SQERR_NOINDEX;
            }
            changed = true;
        }
    }

    // The message chain's last frame must be sound before anything is written.
    TSqFrameHeader last;
    if (b.LASTFRAME != 0) {
        if (!READFRAME(b.LASTFRAME, last) || last.FRAMETYPE != SQ_FRAME_MSG || last.NEXTFRAME != 0 ||
            static_cast<std::int64_t>(b.LASTFRAME) + s.SQFSIZE + last.FRAMELENGTH > b.ENDFRAME)
            return s.ERROR = SQERR_DAMAGED;
    }

    std::uint32_t msgsize = s.TXTCTR + SQ_MSGHDR_SIZE;
    std::uint32_t framesize = msgsize;
    std::uint32_t framepos = 0;
    FINDFRAME(framesize, framepos);
    bool appended = framesize == 0;
    if (!appended) changed = true;  // the free chain gave up a frame
    if (appended && static_cast<std::int64_t>(framepos) + s.SQFSIZE + msgsize > 0x7FFFFFFF)
        return s.ERROR = SQERR_DAMAGED;

    TSqFrameHeader fr;
    fr.ID = SQ_FRAME_ID;
    fr.FRAMETYPE = SQ_FRAME_MSG;
    fr.PREVFRAME = b.LASTFRAME;
    fr.FRAMELENGTH = appended ? msgsize : framesize;
    fr.MSGLENGTH = msgsize;

    // Header and text first, the frame header last: a frame taken from the
    // free chain stays a free frame until its content is in place.
    if (!WRITEMSGHDR(framepos + s.SQFSIZE, s.MSGHDR) || !WRITETEXT(framepos + s.SQFSIZE + SQ_MSGHDR_SIZE) ||
        !WRITEFRAME(framepos, fr))
        return s.ERROR;
    changed = true;
    std::uint16_t rc = 0;
    if (b.LASTFRAME != 0) {
        if (!LINKFRAMENEXT(fr, b.LASTFRAME, framepos)) rc = s.ERROR ? s.ERROR : SQERR_DAMAGED;
    } else {
        b.BEGINFRAME = framepos;
    }
    b.LASTFRAME = framepos;
    if (appended) b.ENDFRAME = framepos + s.SQFSIZE + fr.FRAMELENGTH;

    b.NUMMSG += 1;
    SQIDX[b.NUMMSG - 1] = TSqIndexRec{framepos, b.UID, SQHASHNAME(s.MSGHDR.MSGTO)};
    s.idx_loaded = b.NUMMSG;
    b.UID += 1;
    b.HIGHMSG = b.NUMMSG;
    // The message is in; a limit that cannot be enforced (a damaged entry
    // to delete) leaves its code in ERROR but does not undo the write.
    KILLEXCESS();
    s.CURRIDX = b.NUMMSG;
    return rc;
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
// message chain and joins the end of the free chain. False, with nothing
// changed, when the entry does not exist or its frame is not sound.
bool TSquishMsgBase::kill_entry(std::uint32_t entry) {
    auto& s = *SQINFO;
    auto& b = s.SQBASE;
    if (entry < 1 || entry > b.NUMMSG || entry > s.idx_loaded) return false;
    std::uint32_t pos = SQIDX[entry - 1].OFS;
    TSqFrameHeader fr;
    if (!READFRAME(pos, fr) || fr.FRAMETYPE != SQ_FRAME_MSG) {
        s.ERROR = SQERR_DAMAGED;
        return false;
    }
    if (b.BEGINFRAME == pos) b.BEGINFRAME = fr.NEXTFRAME;
    if (b.LASTFRAME == pos) b.LASTFRAME = fr.PREVFRAME;
    fr.FRAMETYPE = SQ_FRAME_FREE;
    UNLINKFRAME(pos, fr);

    TSqFrameHeader lastfree;
    std::uint16_t keep = s.ERROR;
    if (b.FIRSTFREE == 0 || b.LASTFREE == 0 || !READFRAME(b.LASTFREE, lastfree) ||
        lastfree.FRAMETYPE != SQ_FRAME_FREE || lastfree.NEXTFRAME != 0) {
        // No free chain, or one whose end cannot be trusted: start afresh.
        s.ERROR = keep;
        b.FIRSTFREE = b.LASTFREE = pos;
        fr.NEXTFRAME = fr.PREVFRAME = 0;
    } else {
        lastfree.NEXTFRAME = pos;
        WRITEFRAME(b.LASTFREE, lastfree);
        fr.NEXTFRAME = 0;
        fr.PREVFRAME = b.LASTFREE;
        b.LASTFREE = pos;
    }
    WRITEFRAME(pos, fr);

    for (std::uint16_t i = 0; i < SQ_MAXFREE; ++i) {
        if (FREEARRAY[i].FREEPOS != 0) continue;
        FREEARRAY[i] = TSqFreeEntry{pos, fr.FRAMELENGTH};
        if (i + 1 > s.HIGHESTFREE) s.HIGHESTFREE = static_cast<std::uint16_t>(i + 1);
        break;
    }
    b.NUMMSG -= 1;
    b.HIGHMSG = b.NUMMSG;
    SQIDX.erase(SQIDX.begin() + (entry - 1));
    SQIDX.push_back(TSqIndexRec{});
    s.idx_loaded -= 1;
    return true;
}

bool TSquishMsgBase::KILLMSG(std::int32_t MSGNUM) {
    if (!SQINFO) return false;
    auto& s = *SQINFO;
    bool took = !s.LOCKED;
    if (took && !LOCKMSGBASE()) return false;
    bool killed = false;
    if (s.SQIALLOC == 0) {
        s.ERROR = SQERR_NOINDEX;
    } else {
        std::uint32_t n = std::min<std::uint32_t>(s.SQBASE.NUMMSG, s.idx_loaded);
        for (std::uint32_t i = 0; i < n; ++i) {
            if (SQIDX[i].UMSGID != static_cast<std::uint32_t>(MSGNUM)) continue;
            killed = header_sane() && kill_entry(i + 1);
            break;
        }
    }
    if (took) release_lock(killed);
    return killed;
}

void TSquishMsgBase::KILLEXCESS() {
    if (!SQINFO) return;
    auto& s = *SQINFO;
    bool took = !s.LOCKED;
    if (took && !LOCKMSGBASE()) return;
    bool killed = false;
    auto& b = s.SQBASE;
    if (s.SQIALLOC == 0) {
        s.ERROR = SQERR_NOINDEX;
    } else if (b.MAXMSG > 0 && b.MAXMSG > b.SKIPMSG && header_sane()) {
        // Each round must delete one message; one that cannot be deleted
        // ends the loop instead of repeating it for ever.
        while (b.NUMMSG > b.MAXMSG && kill_entry(b.SKIPMSG + 1)) killed = true;
    }
    if (took) release_lock(killed);
}

}  // namespace quilt
