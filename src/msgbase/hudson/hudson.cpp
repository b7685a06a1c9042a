// Hudson back end: the path setting, the names of the files, the consistency
// check, opening, creating and closing the base, and the base lock.
#include "msgbase/hudson/hudson.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "util/binio.h"
#include "util/fsys.h"
#include "util/generalp.h"
#include "util/strutil.h"

namespace quilt {

bool HUDSONFLUSHING = true;

using namespace hudson;

namespace {

// The first failure of several steps.
TIoError first_error(TIoError a, TIoError b) {
    return ok(a) ? b : a;
}

}  // namespace

THudsonMsgBase::~THudsonMsgBase() = default;

bool THudsonMsgBase::INIT() {
    MSGREC.reset(new (std::nothrow) THudsonMsgState);
    MSGCHARS.reset(new (std::nothrow) std::array<std::uint8_t, k_max_blocks * k_block_size>{});
    SEEKARRAY.reset(new (std::nothrow) std::array<std::uint8_t, k_seek_window * k_idx_size>{});
    if (ready()) return true;
    MSGREC.reset();
    MSGCHARS.reset();
    SEEKARRAY.reset();
    return false;
}

void THudsonMsgBase::SETMSGPATH(std::string_view ST) {
    if (!ready()) return;
    THudsonMsgState& s = *MSGREC;
    const std::uint32_t board = number_or_zero(ST.substr(0, 3));
    const std::string_view dir = ST.size() > 3 ? ST.substr(3) : std::string_view();
    const std::string path = ADDDIRSEP(dir);
    // A path that does not fit would be cut and so name another directory,
    // and a missing one would name the root: both are refused, like a board
    // number outside 1..200.
    if (board < 1 || board > k_boards || dir.empty())
        s.SETTING = k_st_bad_setting;
    else if (path.size() > k_max_msgpath)
        s.SETTING = k_status_too_long;
    else
        s.SETTING = 0;
    s.AREA = s.SETTING == 0 ? static_cast<std::uint16_t>(board) : 0;
    s.MSGPATH = s.SETTING == 0 ? path : std::string();
    if (s.SETTING == 0 && !ok(bind_files())) s.SETTING = k_status_invalid;
}

// The name of the file `name` of the base: the existing file in any case,
// else the name as it is created. Where several spellings exist, the one in
// the case of the header file is used, else the one that holds the most
// data; the clash is noted for the log.
std::string THudsonMsgBase::file_path(const char* name) {
    THudsonMsgState& s = *MSGREC;
    const std::vector<TNameVariant> variants = name_variants(s.MSGPATH, name);
    const bool is_header = std::string_view(name) == k_hdr_name;
    const int pick = choose_variant(variants, name, is_header ? nullptr : &s.NAMECASE);
    if (pick < 0) return s.MSGPATH + name;
    const TNameVariant& used = variants[static_cast<std::size_t>(pick)];
    if (is_header) s.NAMECASE = name_case(used.name);
    if (variants.size() > 1) {
        std::string line = "Hudson file \"" + s.MSGPATH + used.name + "\" (" +
                           std::to_string(used.size) + " bytes) used, not";
        for (const TNameVariant& v : variants) {
            if (&v == &used) continue;
            line += " \"" + s.MSGPATH + v.name + "\" (" + std::to_string(v.size) + " bytes)";
        }
        bool noted = false;
        for (const std::string& l : s.CASECLASHES) noted = noted || l == line;
        if (!noted) s.CASECLASHES.push_back(line);
    }
    return s.MSGPATH + used.name;
}

bool THudsonMsgBase::file_present(const char* name) const {
    return !fsys::find_nocase(MSGREC->MSGPATH + name).empty();
}

// NONE: no file of the base; ALL: all five; CREATING: some, but not the info
// file, which a creator publishes last; SOME: any other mix.
THudsonMsgBase::Presence THudsonMsgBase::presence() const {
    const bool info = file_present(k_info_name);
    int present = info ? 1 : 0;
    for (const char* name : {k_hdr_name, k_txt_name, k_idx_name, k_toidx_name})
        present += file_present(name) ? 1 : 0;
    if (present == 0) return Presence::NONE;
    if (present == 5) return Presence::ALL;
    return info ? Presence::SOME : Presence::CREATING;
}

namespace {

// The message number at the start of record `rec` of `f` (a header and an
// index record both begin with it), when at least its two bytes are there.
std::optional<std::uint16_t> number_at(share::TShFile& f, std::size_t size, std::int64_t rec,
                                       TIoError& err) {
    std::uint8_t buf[2];
    std::size_t got = 0;
    err = share::read_at(f, buf, 2, rec * static_cast<std::int64_t>(size), got);
    if (!ok(err) || got < 2) return std::nullopt;
    return binio::get16(buf);
}

}  // namespace

// Under the base lock: reads the counters and makes sure that the base ends
// with a whole message. An addition cut short by a crash (WRITEMSG writes
// the text, the header, the to-index and index records, the export list and
// the counters, in this order) leaves at most:
//  - a partial record at the end of any file;
//  - one record more in some of msghdr.bbs, msgtoidx.bbs and msgidx.bbs than
//    in the others, whose number (where it has one) the counters never gave;
//  - a last message in all three that the counters do not count yet, its
//    number above HIGHMSG;
//  - text blocks at the end of msgtxt.bbs that no header points at.
// Those are cut away; text only when it is no more than one message can
// take, since an editor may leave older text behind. A number found in what
// is cut stays given (HIGHMSG is raised to it), so that no later message
// carries it again. Anything else that disagrees (a difference of more than
// one record, a spare record of a counted message, two uncounted messages, a
// header pointing past the text) is no interrupted addition: the base is
// refused with 5000 and nothing is touched.
std::uint16_t THudsonMsgBase::settle_base() {
    THudsonMsgState& s = *MSGREC;
    if (share::SIZEFILE(s.MSGINFOFILE.name) != static_cast<std::int32_t>(k_info_size))
        return k_st_inconsistent;
    const std::uint16_t status = read_info();
    if (status != 0) return status;
    const std::int64_t hdr_bytes = share::SIZEFILE(s.MSGHDRFILE.name);
    const std::int64_t idx_bytes = share::SIZEFILE(s.MSGIDXFILE.name);
    const std::int64_t toidx_bytes = share::SIZEFILE(s.MSGTOIDXFILE.name);
    const std::int64_t txt_bytes = share::SIZEFILE(s.MSGTXTFILE.name);
    if (hdr_bytes < 0 || idx_bytes < 0 || toidx_bytes < 0 || txt_bytes < 0)
        return k_st_inconsistent;
    constexpr auto hdr_size = static_cast<std::int64_t>(k_hdr_size);
    constexpr auto idx_size = static_cast<std::int64_t>(k_idx_size);
    constexpr auto toidx_size = static_cast<std::int64_t>(k_toidx_size);
    std::int64_t keep =
        std::min({hdr_bytes / hdr_size, idx_bytes / idx_size, toidx_bytes / toidx_size});
    // One addition leaves at most one record past the whole messages.
    if (hdr_bytes - keep * hdr_size > hdr_size || idx_bytes - keep * idx_size > idx_size ||
        toidx_bytes - keep * toidx_size > toidx_size)
        return k_st_inconsistent;

    const std::uint16_t counted = s.MSGINFO.HIGHMSG;
    auto uncounted = [&](std::uint16_t num) { return num > counted && num != 0xFFFF; };
    std::uint16_t high = counted;
    TIoError err = TIoError::none;
    bool tail = toidx_bytes != keep * toidx_size;
    struct Numbered {
        share::TShFile& file;
        std::int64_t size, bytes;
    };
    for (const Numbered& f : {Numbered{s.MSGHDRFILE, hdr_size, hdr_bytes},
                              Numbered{s.MSGIDXFILE, idx_size, idx_bytes}}) {
        const std::int64_t extra = f.bytes - keep * f.size;
        if (extra == 0) continue;
        tail = true;
        const auto num = number_at(f.file, static_cast<std::size_t>(f.size), keep, err);
        if (!ok(err)) return io_status(err);
        if (num && uncounted(*num))
            high = std::max(high, *num);
        else if (extra == f.size)
            return k_st_inconsistent;  // a whole record of a message already counted
    }
    // The last whole message, when the counters were never written for it.
    if (!tail && keep > 0) {
        const auto num = number_at(s.MSGHDRFILE, k_hdr_size, keep - 1, err);
        if (!ok(err)) return io_status(err);
        if (num && uncounted(*num)) {
            const auto idx_num = number_at(s.MSGIDXFILE, k_idx_size, keep - 1, err);
            if (!ok(err)) return io_status(err);
            if (!idx_num || !uncounted(*idx_num)) return k_st_inconsistent;
            high = std::max({high, *num, *idx_num});
            --keep;
            tail = true;
        }
    }

    THudsonMsgHdr last;
    if (keep > 0) {
        std::uint8_t buf[k_hdr_size];
        std::size_t got = 0;
        err = share::read_at(s.MSGHDRFILE, buf, k_hdr_size, (keep - 1) * hdr_size, got);
        if (!ok(err)) return io_status(err);
        if (got != k_hdr_size) return k_st_inconsistent;
        last = decode_hdr(buf);
        // Only one addition can have been cut short.
        if (tail && uncounted(last.MSGNUM)) return k_st_inconsistent;
    }
    constexpr auto block = static_cast<std::int64_t>(k_block_size);
    const std::int64_t blocks = txt_bytes / block;
    const std::int64_t last_end = keep > 0 ? std::int64_t{last.STARTREC} + last.NUMRECS : 0;
    if (last_end > blocks) return k_st_inconsistent;  // a header whose text is not there
    std::int64_t text_keep = blocks;
    if (blocks > last_end && blocks - last_end <= static_cast<std::int64_t>(k_max_blocks)) {
        text_keep = text_end(keep, blocks, err);
        if (!ok(err)) return io_status(err);
    }
    if (!tail && text_keep * block == txt_bytes) return 0;

    err = cut_back(keep, text_keep, high);
    if (!ok(err)) return io_status(err);
    s.CUTBACKS.push_back("Hudson base \"" + s.MSGPATH + "\" cut back to " +
                         (keep > 0 ? "message " + std::to_string(last.MSGNUM) : "no message") +
                         " after an interrupted write");
    return 0;
}

// The end of the text that the first `headers` headers point at (the block
// past the last of it); `limit` when any points past it or they cannot all
// be read.
std::int64_t THudsonMsgBase::text_end(std::int64_t headers, std::int64_t limit, TIoError& err) {
    THudsonMsgState& s = *MSGREC;
    constexpr std::int64_t k_batch = 64;
    std::uint8_t buf[k_batch * k_hdr_size];
    std::int64_t end = 0;
    for (std::int64_t rec = 0; rec < headers; rec += k_batch) {
        const auto want = static_cast<std::size_t>(std::min(k_batch, headers - rec));
        std::size_t got = 0;
        err = share::read_at(s.MSGHDRFILE, buf, want * k_hdr_size,
                             rec * static_cast<std::int64_t>(k_hdr_size), got);
        if (!ok(err) || got != want * k_hdr_size) return limit;
        for (std::size_t i = 0; i < want; ++i) {
            const THudsonMsgHdr h = decode_hdr(buf + i * k_hdr_size);
            end = std::max<std::int64_t>(end, std::int64_t{h.STARTREC} + h.NUMRECS);
        }
    }
    return std::min(end, limit);
}

// Cuts the base back to its first `keep` messages and `text_keep` text
// blocks, and raises HIGHMSG to `high`. The cuts go in the reverse order of
// WRITEMSG's writes (export lists, index, to-index, header, text), so that
// readers never see an index record without its header or a header without
// its text, and another interruption still leaves a base to cut back; the
// counters come last.
TIoError THudsonMsgBase::cut_back(std::int64_t keep, std::int64_t text_keep, std::uint16_t high) {
    THudsonMsgState& s = *MSGREC;
    TIoError err = drop_export_entries(k_netmail_list_name, keep);
    if (ok(err)) err = drop_export_entries(k_echomail_list_name, keep);
    if (ok(err)) err = share::set_size(s.MSGIDXFILE, keep * static_cast<std::int64_t>(k_idx_size));
    if (ok(err))
        err = share::set_size(s.MSGTOIDXFILE, keep * static_cast<std::int64_t>(k_toidx_size));
    if (ok(err)) err = share::set_size(s.MSGHDRFILE, keep * static_cast<std::int64_t>(k_hdr_size));
    if (ok(err))
        err = share::set_size(s.MSGTXTFILE, text_keep * static_cast<std::int64_t>(k_block_size));
    if (ok(err) && high != s.MSGINFO.HIGHMSG) {
        THudsonMsgInfo info = s.MSGINFO;
        info.HIGHMSG = high;
        err = write_info(info);
        if (ok(err)) s.MSGINFO = info;
    }
    if (ok(err) && HUDSONFLUSHING) {
        for (share::TShFile* f :
             {&s.MSGHDRFILE, &s.MSGTOIDXFILE, &s.MSGIDXFILE, &s.MSGTXTFILE, &s.MSGINFOFILE})
            err = first_error(err, share::FLUSHFILE(*f));
    }
    return err;
}

bool THudsonMsgBase::MSGBASEEXISTS() {
    return ready() && MSGREC->SETTING == 0 && presence() != Presence::NONE;
}

// Binds the five files to their names, the header file first so that the
// others follow its spelling.
TIoError THudsonMsgBase::bind_files() {
    THudsonMsgState& s = *MSGREC;
    s.NAMECASE = TNameCase::lower;
    TIoError err = share::SHASSIGN(s.MSGHDRFILE, file_path(k_hdr_name));
    err = first_error(err, share::SHASSIGN(s.MSGIDXFILE, file_path(k_idx_name)));
    err = first_error(err, share::SHASSIGN(s.MSGTOIDXFILE, file_path(k_toidx_name)));
    err = first_error(err, share::SHASSIGN(s.MSGTXTFILE, file_path(k_txt_name)));
    return first_error(err, share::SHASSIGN(s.MSGINFOFILE, file_path(k_info_name)));
}

// Creates the files of a new base. Each is published under its name only
// where none exists in any case, so two processes creating the same base at
// once never empty each other's files; the info record comes last.
std::uint16_t THudsonMsgBase::create_files() {
    const std::string& dir = MSGREC->MSGPATH;
    if (!share::MAKEPATH(dir) || !fsys::is_directory(dir)) return k_st_no_base;
    TIoError err = TIoError::none;
    for (const char* name : {k_idx_name, k_toidx_name, k_hdr_name, k_txt_name})
        err = first_error(err, share::create_new_file(dir + name, nullptr, 0));
    if (!ok(err)) return io_status(err);
    THudsonMsgInfo info;
    info.LOWMSG = 1;
    std::uint8_t buf[k_info_size];
    encode_info(info, buf);
    return io_status(share::create_new_file(dir + k_info_name, buf, k_info_size));
}

std::uint16_t THudsonMsgBase::CREATEMSGBASE(std::uint16_t, std::uint16_t) {
    if (!ready()) return k_status_invalid;
    if (MSGREC->SETTING != 0) return MSGREC->SETTING;
    if (presence() != Presence::NONE) return k_st_inconsistent;
    return create_files();
}

// Opens the five files in their order with mode 0x42; on any failure those
// that opened are closed again and the first failure's status is returned.
std::uint16_t THudsonMsgBase::open_files() {
    THudsonMsgState& s = *MSGREC;
    struct Item {
        share::TShFile& file;
        std::size_t recsize;
    };
    const Item items[] = {{s.MSGIDXFILE, k_idx_size},
                          {s.MSGTOIDXFILE, k_toidx_size},
                          {s.MSGTXTFILE, k_block_size},
                          {s.MSGHDRFILE, k_hdr_size},
                          {s.MSGINFOFILE, k_info_size}};
    TIoError err = TIoError::none;
    for (const Item& it : items) {
        it.file.MODE = share::k_mode_rw_denynone;
        err = first_error(err, share::SHRESET(it.file, static_cast<std::uint16_t>(it.recsize)));
    }
    // Nothing was written through them, so how they close does not matter.
    if (!ok(err)) (void)close_files();
    return io_status(err);
}

// Closes the five files in their order; the first failure.
TIoError THudsonMsgBase::close_files() {
    THudsonMsgState& s = *MSGREC;
    TIoError err = TIoError::none;
    for (share::TShFile* f :
         {&s.MSGIDXFILE, &s.MSGTOIDXFILE, &s.MSGTXTFILE, &s.MSGHDRFILE, &s.MSGINFOFILE})
        if (f->is_open()) err = first_error(err, share::SHCLOSE(*f));
    return err;
}

std::uint16_t THudsonMsgBase::OPENMSGBASE() {
    if (!ready()) return k_status_invalid;
    THudsonMsgState& s = *MSGREC;
    std::uint16_t result = 0;
    if (!s.OPENED) {
        if (s.SETTING != 0) return s.SETTING;
        Presence p = presence();
        if (p == Presence::NONE) {
            result = create_files();
            if (result != 0) return result;
        }
        // Another process may be creating the base this very moment; a base
        // that still lacks its info file after the retries counts as partial.
        const TIoError settled = share::retry_while_busy([&] {
            p = presence();
            return p == Presence::CREATING ? TIoError::busy : TIoError::none;
        });
        if (!ok(settled) || p != Presence::ALL) return k_st_inconsistent;
        s.CASECLASHES.clear();
        if (!ok(bind_files())) return k_status_invalid;
        result = open_files();
        if (result != 0) return result;
        // The sizes are compared under the base lock, so that a message being
        // added by another process is not mistaken for an interrupted one.
        {
            share::TRangeLock guard;
            const TIoError locked = guard.acquire(s.MSGINFOFILE, k_lock_start, k_lock_length);
            if (!ok(locked))
                result = io_status(locked);
            else
                result = settle_base();
            const TIoError released = guard.release();
            if (result == 0) result = io_status(released);
        }
        if (result != 0) {
            (void)close_files();  // nothing was written
            return result;
        }
        s.WRITEERROR = TIoError::none;
    }
    result = read_info();
    if (result != 0) {
        (void)close_files();  // nothing was written
        s.BASELOCK = share::TRangeLock();
        s.LOCKED = false;
    }
    s.OPENED = result == 0;
    return result;
}

std::uint16_t THudsonMsgBase::CLOSEMSGBASE() {
    if (!ready()) return k_status_invalid;
    THudsonMsgState& s = *MSGREC;
    if (!s.OPENED) return 0;
    // Counters of messages written under a caller's lock are not lost.
    TIoError err = unlock_base();
    err = first_error(err, close_files());
    s.OPENED = false;
    return io_status(err);
}

std::uint16_t THudsonMsgBase::read_info() {
    THudsonMsgState& s = *MSGREC;
    std::uint8_t buf[k_info_size];
    std::size_t got = 0;
    const TIoError err = share::read_at(s.MSGINFOFILE, buf, k_info_size, 0, got);
    if (!ok(err)) return io_status(err);
    if (got != k_info_size) return k_st_no_base;
    s.MSGINFO = decode_info(buf);
    return 0;
}

TIoError THudsonMsgBase::write_info(const THudsonMsgInfo& info) {
    std::uint8_t buf[k_info_size];
    encode_info(info, buf);
    return share::write_at(MSGREC->MSGINFOFILE, buf, k_info_size, 0);
}

// Takes the base lock and reads the counters under it, so that counters
// changed by other programs are taken over, and cuts back what an addition
// interrupted since the base was opened left behind; 0, or the status of
// the failure. A lock whose base cannot be settled is given back at once.
std::uint16_t THudsonMsgBase::lock_base() {
    THudsonMsgState& s = *MSGREC;
    if (s.LOCKED) return 0;
    if (!s.OPENED) return k_status_invalid;
    const TIoError err = s.BASELOCK.acquire(s.MSGINFOFILE, k_lock_start, k_lock_length);
    if (!ok(err)) return io_status(err);
    const std::uint16_t status = settle_base();
    if (status != 0) {
        // A lock that cannot be given back ends with the file at CLOSEMSGBASE.
        (void)s.BASELOCK.release();
        return status;
    }
    s.LOCKED = true;
    return 0;
}

// Writes the counters and gives the lock back; none when not locked.
TIoError THudsonMsgBase::unlock_base() {
    THudsonMsgState& s = *MSGREC;
    if (!s.LOCKED) return TIoError::none;
    const TIoError written = write_info(s.MSGINFO);
    const TIoError released = s.BASELOCK.release();
    s.LOCKED = false;
    return first_error(written, released);
}

bool THudsonMsgBase::LOCKMSGBASE() {
    return ready() && lock_base() == 0;
}

bool THudsonMsgBase::UNLOCKMSGBASE() {
    return ready() && ok(unlock_base());
}

std::vector<std::string> THudsonMsgBase::case_clashes() const {
    return ready() ? MSGREC->CASECLASHES : std::vector<std::string>();
}

std::vector<std::string> THudsonMsgBase::take_notices() {
    if (!ready()) return {};
    std::vector<std::string> lines = std::exchange(MSGREC->CASECLASHES, {});
    for (std::string& line : MSGREC->CUTBACKS) lines.push_back(std::move(line));
    MSGREC->CUTBACKS.clear();
    return lines;
}

TIoError THudsonMsgBase::write_error() const {
    return ready() ? MSGREC->WRITEERROR : TIoError::none;
}

void THudsonMsgBase::keep_write_error(TIoError err) {
    MSGREC->WRITEERROR = first_error(MSGREC->WRITEERROR, err);
}

}  // namespace quilt
