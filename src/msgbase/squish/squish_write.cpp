// Squish back end: frames, the free chain, WRITEMSG and the removal of
// messages.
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
// at it. A change that meets a damaged structure is refused rather than
// writing where it points.
//
// Links are changed in one order throughout: a frame leaving a chain has
// its successor's back link changed first and its predecessor's forward
// link last, and a frame joining a chain is written whole before the
// forward link that reaches it. So the chain read forwards is whole at
// every step; what a stopped change leaves behind is repaired by the next
// one (squish_index.cpp).
#include <algorithm>

#include "msgbase/squish/squish.h"
#include "util/dosdate.h"

namespace quilt {

bool TSquishMsgBase::ok_frame(std::uint32_t pos, const TSqFrameHeader& fr) const {
    const auto& s = *SQINFO;
    std::int64_t end = static_cast<std::int64_t>(pos) + s.SQFSIZE + fr.FRAMELENGTH;
    return pos >= s.SQBSIZE && fr.ID == k_sq_frame_id && end <= s.sqd_size;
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

// The frame at `at`, a neighbour of `pos` in a chain of frames of `type`,
// gets its forward (NEXTFRAME) or back (PREVFRAME) link set to `to`; nothing
// is written when it holds `to` already. False (ERROR set) when the
// neighbour is not of the chain, points neither at `pos` nor at `to`, or
// cannot be written.
bool TSquishMsgBase::relink(std::uint32_t at, bool forward, std::uint32_t pos, std::uint32_t to,
                            std::uint16_t type) {
    auto& s = *SQINFO;
    TSqFrameHeader fr;
    if (!READFRAME(at, fr) || fr.FRAMETYPE != type) {
        s.ERROR = k_sq_err_damaged;
        return false;
    }
    std::uint32_t& link = forward ? fr.NEXTFRAME : fr.PREVFRAME;
    if (link == to) return true;
    if (link != pos) {
        s.ERROR = k_sq_err_damaged;
        return false;
    }
    link = to;
    return WRITEFRAME(at, fr);
}

bool TSquishMsgBase::UNLINKFRAME(std::uint32_t FPOS, const TSqFrameHeader& FR) {
    if (!SQINFO) return false;
    if (FR.NEXTFRAME != 0 && !relink(FR.NEXTFRAME, false, FPOS, FR.PREVFRAME, FR.FRAMETYPE))
        return false;
    return FR.PREVFRAME == 0 || relink(FR.PREVFRAME, true, FPOS, FR.NEXTFRAME, FR.FRAMETYPE);
}

// Takes the frame at `pos` out of the message chain or the free chain, its
// neighbours there being `prev` and `next` (0 at an end of the chain, where
// the base header's first or last field stands in for the neighbour): the
// back link first, the forward link last. The only frame of a chain leaves
// it by one header write. False (ERROR set) when a neighbour or an end does
// not fit, or a write failed.
bool TSquishMsgBase::unlink_between(std::uint32_t pos, std::uint32_t prev, std::uint32_t next,
                                    bool free_chain) {
    auto& s = *SQINFO;
    auto& b = s.SQBASE;
    std::uint32_t& first = free_chain ? b.FIRSTFREE : b.BEGINFRAME;
    std::uint32_t& last = free_chain ? b.LASTFREE : b.LASTFRAME;
    const std::uint16_t type = free_chain ? k_sq_frame_free : k_sq_frame_msg;
    if ((prev == 0 && first != pos && first != next) || (next == 0 && last != pos && last != prev)) {
        s.ERROR = k_sq_err_damaged;
        return false;
    }
    if (prev == 0 && next == 0) {
        if (first == 0 && last == 0) return true;
        first = last = 0;
        return WRITEBASE();
    }
    if (next != 0) {
        if (!relink(next, false, pos, prev, type)) return false;
    } else if (last != prev) {
        last = prev;
        if (!WRITEBASE()) return false;
    }
    if (prev != 0) return relink(prev, true, pos, next, type);
    if (first == next) return true;
    first = next;
    return WRITEBASE();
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

// ---- The free chain ---------------------------------------------------------

void TSquishMsgBase::LOADFREE() {
    if (SQINFO) (void)load_free(false);
}

// Walks the free chain from FIRSTFREE into the cache. With `repair` (under
// the lock, inside a change) it also mends the two traces a stopped change
// can leave in the chain:
//  - a back link that skips exactly the frame the walk came from: that
//    frame was being taken out, is still linked forwards, and stays in;
//  - a free frame linked after LASTFREE that links back to it and ends the
//    chain: it was being added, and LASTFREE is moved on to it.
// Anything else that is not sound ends the walk without a write. False only
// when a repair could not be written.
bool TSquishMsgBase::load_free(bool repair) {
    auto& s = *SQINFO;
    auto& b = s.SQBASE;
    auto& cache = *FREEARRAY;
    cache.fill(TSqFreeEntry{});
    s.HIGHESTFREE = 0;
    const std::uint16_t keep = s.ERROR;
    auto seen = [&](std::uint32_t pos) {
        for (std::uint16_t i = 0; i < s.HIGHESTFREE; ++i)
            if (cache[i].FREEPOS == pos) return true;
        return false;
    };
    auto member = [&](std::uint32_t pos, TSqFrameHeader& fr) {
        return READFRAME(pos, fr) && fr.FRAMETYPE == k_sq_frame_free && !seen(pos) &&
               static_cast<std::int64_t>(pos) + s.SQFSIZE + fr.FRAMELENGTH <= b.ENDFRAME;
    };
    std::uint32_t pos = b.FIRSTFREE, prev = 0, prev_back = 0;
    while (pos != 0 && s.HIGHESTFREE < k_sq_max_free) {
        TSqFrameHeader fr;
        if (!member(pos, fr)) break;
        if (fr.PREVFRAME != prev) {
            if (!repair || prev == 0 || fr.PREVFRAME != prev_back) break;
            fr.PREVFRAME = prev;
            if (!WRITEFRAME(pos, fr)) return false;
        }
        cache[s.HIGHESTFREE++] = TSqFreeEntry{pos, fr.FRAMELENGTH};
        if (pos == b.LASTFREE) {
            TSqFrameHeader after;
            if (!repair || fr.NEXTFRAME == 0 || !member(fr.NEXTFRAME, after) ||
                after.PREVFRAME != pos || after.NEXTFRAME != 0)
                break;
            b.LASTFREE = fr.NEXTFRAME;
            if (!WRITEBASE()) return false;
        }
        prev_back = fr.PREVFRAME;
        prev = pos;
        pos = fr.NEXTFRAME;
    }
    s.ERROR = keep;
    s.FREELOADED = true;
    return true;
}

bool TSquishMsgBase::cached_free(std::uint32_t pos) const {
    const auto& s = *SQINFO;
    for (std::uint16_t i = 0; i < s.HIGHESTFREE; ++i)
        if ((*FREEARRAY)[i].FREEPOS == pos) return true;
    return false;
}

// The best fit for `need` bytes among the cached free frames (strictly
// longer; the first found on a tie), re-read to make sure it still is what
// the cache says. Its cache entry is cleared.
bool TSquishMsgBase::pick_free(std::uint32_t need, std::uint32_t& pos, TSqFrameHeader& fr) {
    auto& s = *SQINFO;
    auto& cache = *FREEARRAY;
    if (!s.FREELOADED) LOADFREE();
    const std::uint16_t keep = s.ERROR;
    for (;;) {
        int best = -1;
        for (std::uint16_t i = 0; i < s.HIGHESTFREE; ++i) {
            const auto& e = cache[i];
            if (e.FREEPOS == 0 || e.FREESIZE <= need) continue;
            if (best < 0 || e.FREESIZE < cache[static_cast<std::size_t>(best)].FREESIZE) best = i;
        }
        if (best < 0) break;
        pos = cache[static_cast<std::size_t>(best)].FREEPOS;
        cache[static_cast<std::size_t>(best)] = TSqFreeEntry{};
        if (READFRAME(pos, fr) && fr.FRAMETYPE == k_sq_frame_free && fr.FRAMELENGTH > need) {
            s.ERROR = keep;
            return true;
        }
    }
    s.ERROR = keep;
    return false;
}

bool TSquishMsgBase::FINDFRAME(std::uint32_t& FL, std::uint32_t& FRAMEPOS) {
    if (!SQINFO) return false;
    TSqFrameHeader fr;
    if (pick_free(FL, FRAMEPOS, fr)) {
        FL = fr.FRAMELENGTH;
        return true;
    }
    FL = 0;
    FRAMEPOS = SQINFO->SQBASE.ENDFRAME;
    return false;
}

// Puts the frame at `pos` (header `fr`) at the end of the free chain: its
// own header first, marked free, so that it is a free frame nothing points
// at yet; then the forward link from LASTFREE; then LASTFREE in the base
// header. A chain whose end is not a free frame is started afresh.
bool TSquishMsgBase::append_free(std::uint32_t pos, TSqFrameHeader fr) {
    auto& s = *SQINFO;
    auto& b = s.SQBASE;
    const std::uint16_t keep = s.ERROR;
    TSqFrameHeader lastfree;
    const bool onto = b.LASTFREE != 0 && b.LASTFREE != pos && READFRAME(b.LASTFREE, lastfree) &&
                      lastfree.FRAMETYPE == k_sq_frame_free;
    s.ERROR = keep;
    fr.FRAMETYPE = k_sq_frame_free;
    fr.NEXTFRAME = 0;
    fr.PREVFRAME = onto ? b.LASTFREE : 0;
    if (!WRITEFRAME(pos, fr)) return false;
    if (onto && lastfree.NEXTFRAME != pos) {
        lastfree.NEXTFRAME = pos;
        if (!WRITEFRAME(b.LASTFREE, lastfree)) return false;
    }
    if (!onto) b.FIRSTFREE = pos;
    b.LASTFREE = pos;
    if (!WRITEBASE()) return false;
    if (s.FREELOADED && !cached_free(pos)) {
        auto& cache = *FREEARRAY;
        for (std::uint16_t i = 0; i < k_sq_max_free; ++i) {
            if (cache[i].FREEPOS != 0) continue;
            cache[i] = TSqFreeEntry{pos, fr.FRAMELENGTH};
            if (i + 1 > s.HIGHESTFREE) s.HIGHESTFREE = static_cast<std::uint16_t>(i + 1);
            break;
        }
    }
    return true;
}

// ---- A new message ------------------------------------------------------------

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
    std::uint8_t* p = s.body.data();
    encode_msghdr(s.MSGHDR, p);
    p += k_sq_msghdr_size;
    if (ctl > 0) {
        s.control[s.control_len] = 0;  // DOKLUDGELN keeps room for it
        std::copy_n(s.control.data(), ctl, p);
        p += ctl;
    }
    p = std::copy_n(s.MSGCHARS.data(), s.TXTCTR, p);
    return write_data(FPOS, s.body.data(), static_cast<std::size_t>(p - s.body.data()));
}

// WRITEMSG takes the lock (unless the caller holds it), re-reads the header
// and the index, and first repairs what an earlier change left half-done
// (repair_leftovers). The message then goes in as one change, whose writes
// are ordered so that a process killed between any two of them leaves a
// base that the next change repairs and goes on with:
//  1. the message header, control area and text, into a frame no chain
//     reaches yet: at ENDFRAME, or inside a free frame that stays in the
//     free chain for now;
//  2. its index record, past the count;
//  3. a reused free frame leaves the free chain (back link, then forward
//     link; a header write where it was an end of the chain);
//  4. the frame header: a message frame linked back to LASTFRAME;
//  5. the forward link from LASTFRAME;
//  6. the base header: count, UID, LASTFRAME (BEGINFRAME for the first
//     message) and ENDFRAME. The message counts from this write on.
// Stopped before 6, the change leaves bytes past ENDFRAME, a record past the
// count, a frame nothing reaches, or a forward link past the last frame:
// the next change ignores the first three and clears the link. A write that
// fails undoes the steps made before it, so that both files are as they
// were. Then the message limit removes the oldest messages, each removal a
// change of its own (kill_entry); one that fails is undone alone and leaves
// the new message in.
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
    if (took && !release_lock() && rc == 0)
        rc = s.ERROR != 0 ? s.ERROR : io_status(s.write_error);
    return rc;
}

// WRITEMSG under the lock: 0, or the status of what went wrong.
std::uint16_t TSquishMsgBase::write_locked() {
    auto& s = *SQINFO;
    auto& b = s.SQBASE;
    // After a failed write under this lock the base is not trusted further.
    if (!ok(s.write_error)) return io_status(s.write_error);
    if (s.ERROR != 0) return s.ERROR;  // header or index could not be read
    if (s.SQIALLOC == 0) return s.ERROR = k_sq_err_no_index;
    if (!header_sane()) return s.ERROR = k_sq_err_damaged;
    if (!repair_leftovers()) return s.ERROR != 0 ? s.ERROR : k_sq_err_damaged;
    if (!header_sane() || !chain_sane()) return s.ERROR = k_sq_err_damaged;

    if (b.NUMMSG >= s.SQIALLOC) {
        if (!WRITEIDX()) return s.ERROR;
        READIDX();
        if (s.SQIALLOC == 0) return s.ERROR = k_sq_err_no_index;
        if (b.NUMMSG >= s.SQIALLOC && !make_room()) {
            if (ok(s.write_error)) s.ERROR = k_sq_err_no_index;
            return s.ERROR;
        }
    }
    if (!append_message()) return s.ERROR != 0 ? s.ERROR : k_sq_err_damaged;
    // The message is in; a limit that cannot be enforced (a damaged entry
    // to delete) leaves its code in ERROR but does not undo the write. A
    // write that failed on the way is reported through the write error.
    KILLEXCESS();
    s.CURRIDX = b.NUMMSG;
    return 0;
}

// Adds the new message as one change, in the order given above WRITEMSG.
bool TSquishMsgBase::append_message() {
    auto& s = *SQINFO;
    auto& b = s.SQBASE;
    const std::uint32_t ctl = control_area_len();
    const std::uint32_t msgsize = k_sq_msghdr_size + ctl + s.TXTCTR;
    std::uint32_t pos = 0;
    TSqFrameHeader freefr;
    const bool reuse = pick_free(msgsize, pos, freefr);
    if (!reuse) {
        pos = b.ENDFRAME;
        if (static_cast<std::int64_t>(pos) + s.SQFSIZE + msgsize > 0x7FFFFFFF) {
            s.ERROR = k_sq_err_damaged;
            return false;
        }
    }
    TSqFrameHeader fr;
    fr.ID = k_sq_frame_id;
    fr.FRAMETYPE = k_sq_frame_msg;
    fr.PREVFRAME = b.LASTFRAME;
    fr.FRAMELENGTH = reuse ? freefr.FRAMELENGTH : msgsize;
    fr.MSGLENGTH = msgsize;
    fr.CONTROLLENGTH = ctl;
    const std::uint32_t entry = b.NUMMSG;
    SQIDX[entry] = TSqIndexRec{pos, b.UID, SQHASHNAME(s.MSGHDR.MSGTO)};

    const bool own = begin_change();
    bool good = WRITETEXT(pos + s.SQFSIZE) && write_records(entry, 1) &&
                (!reuse || unlink_between(pos, freefr.PREVFRAME, freefr.NEXTFRAME, true)) &&
                WRITEFRAME(pos, fr) && LINKFRAMENEXT(fr, b.LASTFRAME, pos);
    if (good) {
        if (b.LASTFRAME == 0) b.BEGINFRAME = pos;
        b.LASTFRAME = pos;
        if (!reuse) b.ENDFRAME = pos + s.SQFSIZE + msgsize;
        b.NUMMSG += 1;
        b.HIGHMSG = b.NUMMSG;
        b.UID += 1;
        good = WRITEBASE();
    }
    return finish_change(own, good);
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

// ---- Removing a message ---------------------------------------------------------

// Deletes the message of index entry ENTRY (1 = first) as one change, in
// this order:
//  1. its frame leaves the message chain, between the neighbours the index
//     names (back link, then forward link; BEGINFRAME or LASTFRAME in a
//     header write where it was an end);
//  2. it joins the end of the free chain (its own header marked free, the
//     forward link from LASTFREE, then LASTFREE in the header);
//  3. the index records after it move down one place;
//  4. the base header counts one message less. The removal takes effect
//     with this write.
// A removal that stopped after its frame was marked free is finished from
// where it stopped. False when the entry does not exist, records still wait
// for another writer (they would have to move), a structure does not fit,
// or a write failed; a failed write undoes the steps before it.
bool TSquishMsgBase::kill_entry(std::uint32_t entry) {
    auto& s = *SQINFO;
    auto& b = s.SQBASE;
    const std::uint32_t n = b.NUMMSG;
    if (entry < 1 || entry > n || n > s.SQIALLOC) return false;
    if (first_pending() < n) return false;
    const std::uint32_t pos = SQIDX[entry - 1].OFS;
    TSqFrameHeader fr;
    if (!READFRAME(pos, fr) || (fr.FRAMETYPE != k_sq_frame_msg && fr.FRAMETYPE != k_sq_frame_free)) {
        s.ERROR = k_sq_err_damaged;
        return false;
    }
    const std::uint32_t prev = entry > 1 ? SQIDX[entry - 2].OFS : 0;
    const std::uint32_t next = entry < n ? SQIDX[entry].OFS : 0;
    if (!s.FREELOADED) LOADFREE();

    const bool own = begin_change();
    bool good = unlink_between(pos, prev, next, false);
    if (good && fr.FRAMETYPE == k_sq_frame_msg) {
        good = append_free(pos, fr);
    } else if (good && b.LASTFREE != pos && !cached_free(pos)) {
        // Marked free but not reached from the free chain: a frame that ends
        // no chain and is not LASTFREE is in none. Its back link may name a
        // frame reused since; append_free sets it anew.
        if (fr.NEXTFRAME == 0) {
            good = append_free(pos, fr);
        } else {
            s.ERROR = k_sq_err_damaged;
            good = false;
        }
    }
    good = good && drop_entry(entry);
    return finish_change(own, good);
}

bool TSquishMsgBase::KILLMSG(std::int32_t MSGNUM) {
    if (!SQINFO) return false;
    auto& s = *SQINFO;
    const bool took = !s.LOCKED;
    if (took && !LOCKMSGBASE()) return false;
    bool killed = false;
    if (s.SQIALLOC == 0) {
        s.ERROR = k_sq_err_no_index;
    } else if (!header_sane()) {
        s.ERROR = k_sq_err_damaged;
    } else if (repair_leftovers()) {
        const std::uint32_t n = std::min<std::uint32_t>(s.SQBASE.NUMMSG, s.SQIALLOC);
        for (std::uint32_t i = 0; i < n; ++i) {
            if (SQIDX[i].OFS == 0 || SQIDX[i].UMSGID != static_cast<std::uint32_t>(MSGNUM))
                continue;
            killed = kill_entry(i + 1);
            break;
        }
    }
    if (took && !release_lock()) killed = false;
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
        if (!header_sane()) {
            s.ERROR = k_sq_err_damaged;
        } else if (!took || repair_leftovers()) {
            while (b.NUMMSG > b.MAXMSG && kill_entry(b.SKIPMSG + 1)) {
            }
        }
    }
    if (took) (void)release_lock();
}

}  // namespace quilt
