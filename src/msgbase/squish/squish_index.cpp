// Squish back end: the index in memory and its records in the .sqi file.
//
// The index is read whole under the lock, but only the records that changed
// are written back, each at its own position. Other Squish software adds its
// message under the lock and fills in the index record just after releasing
// it, so a record within the message count may be missing (past the end of
// the file) or still zero when this program reads the index. Such a record
// is pending: it is never written here, and the chain of frames has to
// confirm that the messages it stands for are the last ones of the base.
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
    s.idx_dirty_from = UINT32_MAX;
    s.idx_dirty_to = 0;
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

void TSquishMsgBase::mark_index_dirty(std::uint32_t first, std::uint32_t end) {
    auto& s = *SQINFO;
    s.idx_dirty_from = std::min(s.idx_dirty_from, first);
    s.idx_dirty_to = std::max(s.idx_dirty_to, end);
}

// The first entry within the count whose record is not known, or NUMMSG.
std::uint32_t TSquishMsgBase::first_pending() const {
    const auto& s = *SQINFO;
    const std::uint32_t n = std::min<std::uint32_t>(s.SQBASE.NUMMSG, s.SQIALLOC);
    for (std::uint32_t i = 0; i < n; ++i)
        if (SQIDX[i].OFS == 0) return i;
    return n;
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

// Writes the changed records within the count, each run of them in one
// write; pending records are skipped.
bool TSquishMsgBase::write_index_records() {
    auto& s = *SQINFO;
    const std::uint32_t n = std::min({s.idx_dirty_to, s.SQBASE.NUMMSG, std::uint32_t{s.SQIALLOC}});
    std::uint32_t i = s.idx_dirty_from;
    std::uint8_t raw[k_idx_chunk * k_sq_idx_size];
    while (i < n) {
        if (SQIDX[i].OFS == 0) {
            ++i;
            continue;
        }
        std::uint32_t run = 0;
        while (i + run < n && run < k_idx_chunk && SQIDX[i + run].OFS != 0) {
            encode_idx(SQIDX[i + run], raw + std::size_t{run} * k_sq_idx_size);
            ++run;
        }
        const TIoError err = share::write_at(s.SQIFILE, raw, std::size_t{run} * k_sq_idx_size,
                                             std::int64_t{i} * k_sq_idx_size);
        if (!ok(err)) {
            note_write_error(err);
            return false;
        }
        i += run;
    }
    s.idx_dirty_from = UINT32_MAX;
    s.idx_dirty_to = 0;
    return true;
}

// After messages were removed the file ends at the count; otherwise its
// size is left alone, records past the count included.
bool TSquishMsgBase::cut_index() {
    auto& s = *SQINFO;
    if (!s.idx_removed) return true;
    const TIoError err = share::set_size(s.SQIFILE, std::int64_t{s.SQBASE.NUMMSG} * k_sq_idx_size);
    if (!ok(err)) {
        note_write_error(err);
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
    return write_index_records() && cut_index();
}

std::vector<TSqIndexRec> TSquishMsgBase::index() const {
    if (!SQINFO || !SQIDX) return {};
    const std::uint32_t n = std::min<std::uint32_t>(SQINFO->SQBASE.NUMMSG, SQINFO->SQIALLOC);
    return std::vector<TSqIndexRec>(SQIDX.get(), SQIDX.get() + n);
}

}  // namespace quilt
