// Ezycom back end: appending a message (WRITEMSG) and the three tables of the
// base that follow each message.
//
// Other Ezycom software appends without any lock, taking its position from
// the file's size. So every record goes at the end of its file as it is at
// the moment of writing, and once all of the message is written and the
// counter lock is held, every record is read back where the header (for the
// text) or the message number (for the header) says it is. A record that
// another writer has overwritten is written again at the new end.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/ezycom/ezycom.h"
#include "util/binio.h"

namespace quilt {

using namespace quilt::share;

namespace {

// Appends to the fast index are serialised among our writers by a lock on
// this byte, far past any data.
constexpr std::int32_t k_fast_append_lock = 0x7FFFFF00;
// How often records that other writers overwrote are written again before
// the message is given up.
constexpr int k_append_rounds = 8;

// Writes `len` bytes at the end of the file as it is now: after its last
// whole record, so that a record left half written by a failed write is
// overwritten and the numbering stays right. `at` gets the offset.
TIoError append_at_end(TShFile& f, const void* data, std::size_t len, std::int64_t& at) {
    const std::int32_t records = SHFILESIZE(f);
    if (records < 0) return TIoError::io;
    at = static_cast<std::int64_t>(records) * f.RECSIZE;
    return write_at(f, data, len, at);
}

// `same` tells whether the file holds the `len` bytes of `data` at `at`.
TIoError holds_at(TShFile& f, const void* data, std::size_t len, std::int64_t at, bool& same) {
    std::vector<std::uint8_t> buf(len);
    std::size_t got = 0;
    const TIoError err = read_at(f, buf.data(), len, at, got);
    same = ok(err) && got == len && std::memcmp(buf.data(), data, len) == 0;
    return err;
}

// Opens a table of the base for reading and writing, first creating it as
// `size` zero bytes when no file of its name exists in any case.
TIoError open_table(TShFile& f, const std::string& path, std::uint16_t size,
                    std::uint16_t recsize) {
    TIoError err = create_new_file(path, nullptr, size);
    if (ok(err)) err = SHASSIGN(f, path);
    f.MODE = k_mode_rw_denynone;
    if (ok(err)) err = SHRESET(f, recsize);
    return err;
}

// Keeps the first failure of several steps.
void keep(TIoError& first, TIoError err) {
    if (ok(first)) first = err;
}

// Closes a table that is open, keeping the first failure.
void close_table(TShFile& f, TIoError& first) {
    if (f.is_open()) keep(first, SHCLOSE(f));
}

}  // namespace

// Steps, in order: close the text (CR unless it ends with one, then NUL);
// stamp the date; mark the message pending for export; hold the text file
// deny-write; append the text and the header; take the counter lock and
// check both records, writing again what another writer overwrote; then the
// fast index record (unless received), the export flag, the count; release
// the text file.
std::uint16_t TEzyMsgBase::WRITEMSG() {
    if (!EZM) return k_status_invalid;
    TEzyMsgState& s = *EZM;
    if (!s.CRLAST) DOCHAR('\r');
    DOCHAR('\0');
    s.MSGHDR.DATE = ezy_stamp(s.STRDATE, s.STRTIME);
    s.MSGHDR.RCVDDATE = s.MSGHDR.DATE;
    if (s.export_pending && s.MAILTYPE == MMTNETMAIL) s.MSGHDR.MSGATTR |= k_ezy_ma_net_pending;
    if (s.export_pending && s.MAILTYPE == MMTECHOMAIL) s.MSGHDR.MSGATTR |= k_ezy_ma_echo_pending;
    if (s.setting_status != 0) return s.ERROR = s.setting_status;
    if (!s.MSGHDRFILE.is_open()) return s.ERROR = k_status_invalid;

    s.MSGTXTWFILE.MODE = k_mode_rw_denywrite;
    TIoError err = SHRESET(s.MSGTXTWFILE, 1);
    if (!ok(err)) return s.ERROR = io_status(err);
    s.MSGHDR.TXTLEN = s.TEXTCTR;
    std::int64_t text_at = -1;
    std::int64_t hdr_at = -1;
    err = place_records(text_at, hdr_at);

    // The other software updates the counter, under this lock, as the last
    // step of its save: once we hold it, a writer that was between its
    // records and its count has written its records, and the check sees
    // whether they fell on ours.
    TShFile count;
    TIoError tables = TIoError::none;
    TRangeLock count_lock;
    if (ok(err)) {
        tables = open_table(count, noted(find_base_file(k_ezy_count_name)),
                            static_cast<std::uint16_t>(k_ezy_count_size), 1);
        if (ok(tables)) tables = count_lock.acquire(count, (s.MSGAREA - 1) * 2, 2);
    }
    bool whole = false;
    for (int round = 1; ok(err); ++round) {
        err = check_records(text_at, hdr_at, whole);
        if (!ok(err) || whole || round == k_append_rounds) break;
        err = place_records(text_at, hdr_at);
    }
    if (!ok(err) || !whole) {
        // What was written stays where it is, unreferenced; the next message
        // starts after it. Other writers are let in again at once; the
        // failure reported is the one above.
        (void)SHCLOSE(s.MSGTXTWFILE);
        return s.ERROR = ok(err) ? k_ezy_append_clash : io_status(err);
    }
    s.CURRMSG = static_cast<std::int32_t>(hdr_at / static_cast<std::int64_t>(k_ezy_hdr_size)) + 1;

    // The message is stored; a table that cannot follow is still reported.
    if ((s.MSGHDR.MSGATTR & k_ezy_ma_received) == 0) keep(tables, add_fast_record());
    keep(tables, mark_export());
    if (count_lock.held()) keep(tables, bump_count(count));
    keep(tables, count_lock.release());
    close_table(count, tables);
    keep(tables, SHCLOSE(s.MSGTXTWFILE));
    return s.ERROR = io_status(tables);
}

// Writes the records not yet in place (at -1) at the end of their files; a
// header already in place is written again where it is when its text moved.
TIoError TEzyMsgBase::place_records(std::int64_t& text_at, std::int64_t& hdr_at) {
    TEzyMsgState& s = *EZM;
    bool text_moved = false;
    if (text_at < 0) {
        const TIoError err = append_at_end(s.MSGTXTWFILE, s.MSGCHARS.data(),
                                           static_cast<std::size_t>(s.TEXTCTR), text_at);
        if (!ok(err)) return err;
        s.MSGHDR.TXTSTART = static_cast<std::int32_t>(text_at);
        text_moved = true;
    }
    TEzyHdrBytes bytes;
    encode_ezy_hdr(s.MSGHDR, bytes.data());
    if (hdr_at < 0) return append_at_end(s.MSGHDRFILE, bytes.data(), bytes.size(), hdr_at);
    return text_moved ? write_at(s.MSGHDRFILE, bytes.data(), bytes.size(), hdr_at) : TIoError::none;
}

// Reads both records back; a record that is not ours any more is marked to
// be written again (at -1) with a notice. `whole` when both are ours.
TIoError TEzyMsgBase::check_records(std::int64_t& text_at, std::int64_t& hdr_at, bool& whole) {
    TEzyMsgState& s = *EZM;
    whole = false;
    bool text_same = false;
    bool hdr_same = false;
    TIoError err = holds_at(s.MSGTXTWFILE, s.MSGCHARS.data(), static_cast<std::size_t>(s.TEXTCTR),
                            text_at, text_same);
    TEzyHdrBytes bytes;
    encode_ezy_hdr(s.MSGHDR, bytes.data());
    if (ok(err)) err = holds_at(s.MSGHDRFILE, bytes.data(), bytes.size(), hdr_at, hdr_same);
    if (!ok(err)) return err;
    if (!text_same) {
        note("Another writer overwrote the new text at offset " + std::to_string(text_at) +
             " of \"" + s.MSGTXTWFILE.name + "\"; writing it again at the end");
        text_at = -1;
    }
    if (!hdr_same) {
        note("Another writer overwrote the new header, message " +
             std::to_string(hdr_at / static_cast<std::int64_t>(k_ezy_hdr_size) + 1) + " of \"" +
             s.MSGHDRFILE.name + "\"; writing it again at the end");
        hdr_at = -1;
    }
    whole = text_same && hdr_same;
    return TIoError::none;
}

// Appends the fast index record of the new message (CURRMSG), checked like
// the message's own records.
TIoError TEzyMsgBase::add_fast_record() {
    const TEzyMsgState& s = *EZM;
    TShFile f;
    TIoError err = open_table(f, noted(find_base_file(k_ezy_fast_name)), 0, k_ezy_fast_size);
    std::array<std::uint8_t, k_ezy_fast_size> rec;
    encode_ezy_fast(
        {ezy_name_crc(s.MSGHDR.MSGTO), s.MSGAREA, static_cast<std::uint16_t>(s.CURRMSG)},
        rec.data());
    TRangeLock ours;
    if (ok(err)) err = ours.acquire(f, k_fast_append_lock, 1);
    bool same = false;
    for (int round = 0; ok(err) && !same; ++round) {
        if (round == k_append_rounds) {
            err = TIoError::busy;
            break;
        }
        std::int64_t at = -1;
        err = append_at_end(f, rec.data(), rec.size(), at);
        if (ok(err)) err = holds_at(f, rec.data(), rec.size(), at, same);
        if (ok(err) && !same)
            note("Another writer overwrote the new fast index record at offset " +
                 std::to_string(at) + " of \"" + f.name + "\"; writing it again at the end");
    }
    keep(err, ours.release());
    close_table(f, err);
    return err;
}

// Flags the area in the export table: the byte of the area becomes 1.
TIoError TEzyMsgBase::mark_export() {
    TShFile f;
    TIoError err = open_table(f, noted(find_base_file(k_ezy_export_name)),
                              static_cast<std::uint16_t>(k_ezy_export_size), 1);
    const std::uint8_t flag = 1;
    if (ok(err)) err = write_at(f, &flag, 1, EZM->MSGAREA - 1);
    close_table(f, err);
    return err;
}

// Adds one to the area's counter in the count table, which is open and
// whose counter this process holds locked.
TIoError TEzyMsgBase::bump_count(TShFile& count) {
    const std::int64_t at = static_cast<std::int64_t>(EZM->MSGAREA - 1) * 2;
    std::array<std::uint8_t, 2> counter{0, 0};
    std::size_t got = 0;
    const TIoError err = read_at(count, counter.data(), counter.size(), at, got);
    if (!ok(err)) return err;
    if (got < counter.size()) counter = {0, 0};
    binio::put16(counter.data(), static_cast<std::uint16_t>(binio::get16(counter.data()) + 1));
    return write_at(count, counter.data(), counter.size(), at);
}

}  // namespace quilt
