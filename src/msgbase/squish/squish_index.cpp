// Squish back end: the index in memory and its records in the .sqi file,
// and what a change checks and repairs under the lock before it writes.
//
// The index is read whole under the lock; each record is written when it
// changes, at its own position. Other Squish software adds its message under
// the lock and fills in the index record just after releasing it, so a
// record within the message count may be missing (past the end of the file)
// or still zero when this program reads the index. Such a record is
// pending: it is never written here, and the chain of frames has to confirm
// that the messages it stands for are the last ones of the base.
#include <algorithm>
#include <new>

#include "msgbase/squish/squish.h"

namespace quilt {

namespace {

// Index records encoded or decoded in one go.
constexpr std::uint32_t k_idx_chunk = 256;

}  // namespace

void TSquishMsgBase::READIDX() {
    if (!SQINFO) return;
    auto& s = *SQINFO;
    INDEXREAD = true;
    SQIDX.reset();
    s.SQIALLOC = 0;
    s.idx_loaded = 0;
    s.idx_removed = false;
    if (!s.SQIOPENED) {
        s.ERROR = k_sq_err_not_open;
        return;
    }
    const std::int32_t records = share::SHFILESIZE(s.SQIFILE);
    if (records < 0) {
        s.ERROR = k_sq_err_index_pos;
        return;
    }
    const std::uint32_t alloc =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(records) + k_sq_idx_spare, k_sq_max_idx);
    SQIDX.reset(new (std::nothrow) TSqIndexRec[alloc]());
    if (!SQIDX) {
        s.ERROR = k_sq_err_no_index;
        return;
    }
    s.SQIALLOC = static_cast<std::uint16_t>(alloc);
    const std::uint32_t want = std::min<std::uint32_t>(alloc, static_cast<std::uint32_t>(records));
    std::uint8_t raw[k_idx_chunk * k_sq_idx_size];
    while (s.idx_loaded < want) {
        const std::uint32_t n = std::min(k_idx_chunk, want - s.idx_loaded);
        std::size_t got = 0;
        const TIoError err = share::read_at(s.SQIFILE, raw, std::size_t{n} * k_sq_idx_size,
                                            std::int64_t{s.idx_loaded} * k_sq_idx_size, got);
        if (!ok(err)) {
            s.ERROR = io_status(err);
            return;
        }
        const std::uint32_t whole = static_cast<std::uint32_t>(got / k_sq_idx_size);
        for (std::uint32_t i = 0; i < whole; ++i)
            SQIDX[s.idx_loaded + i] = decode_idx(raw + std::size_t{i} * k_sq_idx_size);
        s.idx_loaded += whole;
        if (whole < n) break;  // the file shrank while it was read
    }
}

// Index records written from memory, entries [first, first + count) counted
// from 0, in writes of at most k_idx_chunk records.
bool TSquishMsgBase::write_records(std::uint32_t first, std::uint32_t count) {
    std::uint8_t raw[k_idx_chunk * k_sq_idx_size];
    while (count > 0) {
        const std::uint32_t n = std::min(count, k_idx_chunk);
        for (std::uint32_t i = 0; i < n; ++i)
            encode_idx(SQIDX[first + i], raw + std::size_t{i} * k_sq_idx_size);
        if (!put_bytes(true, std::int64_t{first} * k_sq_idx_size, raw, std::size_t{n} * k_sq_idx_size))
            return false;
        first += n;
        count -= n;
    }
    return true;
}

// After messages were removed the file ends at the count; otherwise its
// size is left alone, records past the count included.
bool TSquishMsgBase::cut_index() {
    auto& s = *SQINFO;
    if (!s.idx_removed) return true;
    if (share::SHFILESIZE(s.SQIFILE) > static_cast<std::int64_t>(s.SQBASE.NUMMSG) &&
        !cut_file(true, std::int64_t{s.SQBASE.NUMMSG} * k_sq_idx_size)) {
        s.ERROR = k_sq_err_index_pos;
        return false;
    }
    s.idx_removed = false;
    return true;
}

bool TSquishMsgBase::WRITEIDX() {
    if (!SQINFO) return false;
    auto& s = *SQINFO;
    if (s.SQIALLOC == 0) {
        s.ERROR = k_sq_err_no_index;
        return false;
    }
    return cut_index();
}

// Entry ENTRY (1 = first) leaves the index: the records after it move down
// one place, then the base header counts one message less.
bool TSquishMsgBase::drop_entry(std::uint32_t entry) {
    auto& s = *SQINFO;
    auto& b = s.SQBASE;
    const std::uint32_t n = b.NUMMSG;
    std::copy(SQIDX.get() + entry, SQIDX.get() + n, SQIDX.get() + entry - 1);
    SQIDX[n - 1] = TSqIndexRec{};
    if (entry < n && !write_records(entry - 1, n - entry)) return false;
    b.NUMMSG = n - 1;
    b.HIGHMSG = b.NUMMSG;
    if (!WRITEBASE()) return false;
    s.idx_removed = true;
    return true;
}

// The first entry within the count whose record is not known, or NUMMSG.
std::uint32_t TSquishMsgBase::first_pending() const {
    const auto& s = *SQINFO;
    const std::uint32_t n = std::min<std::uint32_t>(s.SQBASE.NUMMSG, s.SQIALLOC);
    for (std::uint32_t i = 0; i < n; ++i)
        if (SQIDX[i].OFS == 0) return i;
    return n;
}

bool TSquishMsgBase::named_within_count(std::uint32_t ofs) const {
    const auto& s = *SQINFO;
    const std::uint32_t n = std::min<std::uint32_t>(s.SQBASE.NUMMSG, s.SQIALLOC);
    for (std::uint32_t i = 0; i < n; ++i)
        if (SQIDX[i].OFS == ofs) return true;
    return false;
}

// Pending records are those of the last messages of the chain: walking back
// from LASTFRAME over the tail of the index, every known record of the tail
// names the frame met, and the frame before the tail is the last record
// before it.
bool TSquishMsgBase::pending_tail_sane() {
    auto& s = *SQINFO;
    const std::uint32_t n = s.SQBASE.NUMMSG;
    const std::uint32_t p = first_pending();
    if (p == n) return true;
    if (n - p > k_sq_max_pending) return false;
    std::uint32_t pos = s.SQBASE.LASTFRAME;
    for (std::uint32_t j = n; j-- > p;) {
        TSqFrameHeader fr;
        if (pos == 0 || !READFRAME(pos, fr) || fr.FRAMETYPE != k_sq_frame_msg) return false;
        if (SQIDX[j].OFS != 0 && SQIDX[j].OFS != pos) return false;
        pos = fr.PREVFRAME;
    }
    return pos == (p == 0 ? 0 : SQIDX[p - 1].OFS);
}

// ---- Checks and repairs under the lock --------------------------------------

// The index record of entry ENTRY (counted from 0) names a message frame,
// and is not the record of a message whose writer stopped before counting
// it (that one is at entry NUMMSG and carries the number UID).
bool TSquishMsgBase::live_record(std::uint32_t entry) {
    auto& s = *SQINFO;
    const TSqIndexRec& r = SQIDX[entry];
    if (r.OFS == 0 || (entry == s.SQBASE.NUMMSG && r.UMSGID == s.SQBASE.UID)) return false;
    const std::uint16_t keep = s.ERROR;
    TSqFrameHeader fr;
    const bool msg = READFRAME(r.OFS, fr) && fr.FRAMETYPE == k_sq_frame_msg;
    s.ERROR = keep;
    return msg;
}

// The base header read under the lock can be followed: its offsets lie
// inside the data file, its count inside the index in memory, and records
// still to be filled in by another writer stand for the chain's last frames.
// A header that counts no message while a chain of them, or an index record
// naming one, is still there has lost its count: a write would bury them.
bool TSquishMsgBase::header_sane() {
    auto& s = *SQINFO;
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
    if (b.NUMMSG == 0) {
        if (b.BEGINFRAME != 0) return false;
        for (std::uint32_t i = 0; i < s.idx_loaded; ++i)
            if (live_record(i)) return false;
    }
    return pending_tail_sane();
}

// After the repairs: a count with a chain to hold it, and a last frame that
// ends the chain inside ENDFRAME.
bool TSquishMsgBase::chain_sane() {
    const auto& b = SQINFO->SQBASE;
    if (b.LASTFRAME == 0) return b.NUMMSG == 0;
    TSqFrameHeader last;
    return READFRAME(b.LASTFRAME, last) && last.FRAMETYPE == k_sq_frame_msg &&
           last.NEXTFRAME == 0 &&
           static_cast<std::int64_t>(b.LASTFRAME) + SQINFO->SQFSIZE + last.FRAMELENGTH <= b.ENDFRAME;
}

// Repairs, as one change, what a change that stopped half-way (its process
// killed, or its undoing cut short) leaves behind, so that the base opens,
// takes new messages and counts exactly the messages it holds whole:
//  - an index half moved down (repair_index);
//  - a free chain with a frame half taken out or half added (load_free);
//  - index records of removed messages (drop_freed_entries);
//  - a removal stopped at either end of the message chain, and a forward
//    link past the last frame (repair_chain_ends).
// False (ERROR set) when a repair could not be made; nothing is then kept.
bool TSquishMsgBase::repair_leftovers() {
    const bool own = begin_change();
    const bool good =
        repair_index() && load_free(true) && drop_freed_entries() && repair_chain_ends();
    return finish_change(own, good);
}

// A removal stopped while the records after the removed one were moving
// down leaves one pair of equal records side by side within the count (the
// same frame and number, which no two messages share): the move is
// finished and the count lowered. More than one such pair is no trace of a
// stopped removal and is left alone, as is an index whose records still
// wait for another writer.
bool TSquishMsgBase::repair_index() {
    auto& b = SQINFO->SQBASE;
    if (first_pending() < b.NUMMSG) return true;
    std::uint32_t pair = 0, pairs = 0;
    for (std::uint32_t i = 1; i < b.NUMMSG && pairs < 2; ++i) {
        const TSqIndexRec& p = SQIDX[i - 1];
        const TSqIndexRec& q = SQIDX[i];
        if (q.OFS == p.OFS && q.UMSGID == p.UMSGID && q.HASH == p.HASH) pair = i, ++pairs;
    }
    return pairs != 1 || drop_entry(pair + 1);
}

// A record within the count naming a frame of the free chain belongs to a
// removal that stopped after its frame had joined the free chain: the
// record leaves the index. While records wait for another writer, the frame
// only leaves the cache, so that it is not reused.
bool TSquishMsgBase::drop_freed_entries() {
    auto& s = *SQINFO;
    auto& b = s.SQBASE;
    auto& cache = *FREEARRAY;
    std::array<std::uint32_t, k_sq_max_free> free_pos{};
    std::size_t m = 0;
    for (std::uint16_t i = 0; i < s.HIGHESTFREE; ++i)
        if (cache[i].FREEPOS != 0) free_pos[m++] = cache[i].FREEPOS;
    if (m == 0) return true;
    std::sort(free_pos.begin(), free_pos.begin() + static_cast<std::ptrdiff_t>(m));
    const bool whole = first_pending() == b.NUMMSG;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(b.NUMMSG, s.SQIALLOC);) {
        const std::uint32_t ofs = SQIDX[i].OFS;
        if (ofs == 0 || !std::binary_search(free_pos.begin(),
                                            free_pos.begin() + static_cast<std::ptrdiff_t>(m), ofs)) {
            ++i;
            continue;
        }
        if (!whole || ofs == b.BEGINFRAME || ofs == b.LASTFRAME) {
            for (std::uint16_t j = 0; j < s.HIGHESTFREE; ++j)
                if (cache[j].FREEPOS == ofs) cache[j] = TSqFreeEntry{};
            ++i;
            continue;
        }
        if (!drop_entry(i + 1)) return false;
    }
    return true;
}

// The ends of the message chain against the first and last index records
// (when every record within the count is known):
//  - the first record names a frame the chain no longer starts with (a
//    free frame, or a message frame linked forwards to BEGINFRAME), or the
//    first frame's successor links back past it: its removal stopped, and
//    is finished;
//  - the last record names a free frame, or a message frame linked back to
//    LASTFRAME that is not LASTFRAME: the same at the other end;
//  - LASTFRAME links forwards to a frame no record within the count names,
//    at or past ENDFRAME or linked back to LASTFRAME: a message being added
//    whose writer stopped before counting it. The link is cleared; the
//    frame is left unused.
bool TSquishMsgBase::repair_chain_ends() {
    auto& s = *SQINFO;
    auto& b = s.SQBASE;
    const std::uint16_t keep = s.ERROR;
    auto probe = [&](std::uint32_t pos, TSqFrameHeader& fr) {
        const bool got = pos != 0 && READFRAME(pos, fr);
        s.ERROR = keep;
        return got;
    };
    auto whole = [&] { return b.NUMMSG > 0 && first_pending() == b.NUMMSG; };

    TSqFrameHeader fr, after;
    if (whole() && probe(SQIDX[0].OFS, fr)) {
        const std::uint32_t x = SQIDX[0].OFS;
        bool stopped = false;
        if (x != b.BEGINFRAME)
            stopped = fr.FRAMETYPE == k_sq_frame_free ||
                      (fr.FRAMETYPE == k_sq_frame_msg && fr.PREVFRAME == 0 &&
                       fr.NEXTFRAME == b.BEGINFRAME);
        else if (fr.FRAMETYPE == k_sq_frame_msg && b.NUMMSG > 1 && fr.NEXTFRAME == SQIDX[1].OFS)
            stopped = probe(fr.NEXTFRAME, after) && after.FRAMETYPE == k_sq_frame_msg &&
                      after.PREVFRAME == fr.PREVFRAME;
        if (stopped && !kill_entry(1)) return false;
    }
    if (whole() && SQIDX[b.NUMMSG - 1].OFS != b.LASTFRAME && probe(SQIDX[b.NUMMSG - 1].OFS, fr)) {
        const bool stopped = fr.FRAMETYPE == k_sq_frame_free ||
                             (fr.FRAMETYPE == k_sq_frame_msg && fr.NEXTFRAME == 0 &&
                              fr.PREVFRAME == b.LASTFRAME);
        if (stopped && !kill_entry(b.NUMMSG)) return false;
    }
    if (b.LASTFRAME != 0 && probe(b.LASTFRAME, fr) && fr.NEXTFRAME != 0 &&
        !named_within_count(fr.NEXTFRAME) &&
        (fr.NEXTFRAME >= b.ENDFRAME || (probe(fr.NEXTFRAME, after) &&
                                         after.FRAMETYPE == k_sq_frame_msg &&
                                         after.PREVFRAME == b.LASTFRAME))) {
        fr.NEXTFRAME = 0;
        if (!WRITEFRAME(b.LASTFRAME, fr)) return false;
    }
    return true;
}

std::vector<TSqIndexRec> TSquishMsgBase::index() const {
    if (!SQINFO || !SQIDX) return {};
    const std::uint32_t n = std::min<std::uint32_t>(SQINFO->SQBASE.NUMMSG, SQINFO->SQIALLOC);
    return std::vector<TSqIndexRec>(SQIDX.get(), SQIDX.get() + n);
}

}  // namespace quilt
