// JAM back end: adding a message (WRITEMSG) and changing a stored one
// (REWRITEHDR, DELETEMSG, SETREAD), each under the header lock.
#include <algorithm>

#include "msgbase/jam/jam.h"

namespace quilt {

using namespace jam;

namespace {

constexpr std::int64_t k_offset_limit = 0x7FFFFFFF;

// Bytes 8-15 of the base header: the two counters a change updates.
constexpr std::size_t k_counters_at = 8;
constexpr std::size_t k_counters_size = 8;

}  // namespace

std::uint16_t TJamMsgBase::WRITEMSG() {
    if (!st_ || !st_->opened) return k_st_not_open;
    TJamState& s = *st_;

    TJamDraft draft;
    draft.from = s.from;
    draft.to = s.to;
    draft.subject = s.subject;
    draft.orig = s.orig;
    draft.dest = s.dest;
    draft.echomail = s.mail_type == MMTECHOMAIL;
    draft.text = s.text;
    draft.tzutc = tzutc_text(utc_offset_now());
    TJamComposed c = compose_message(draft);

    TJamMsgHeader h = s.hdr;
    h.revision = k_revision;
    h.attribute |= c.flag_bits;
    h.attribute &= ~(k_attr_typelocal | k_attr_typeecho | k_attr_typenet | k_attr_deleted);
    switch (s.mail_type) {
        case MMTNETMAIL:
            h.attribute |= k_attr_typenet;
            if (!s.private_cleared) h.attribute |= k_attr_private;
            break;
        case MMTECHOMAIL: h.attribute |= k_attr_typeecho; break;
        case MMTNORMAL: h.attribute |= k_attr_typelocal; break;
    }
    h.msgid_crc = c.msgid_crc;
    h.reply_crc = c.reply_crc;
    const std::uint32_t now = jam_date_now();
    h.date_processed = now;
    h.date_written = jam_date_of(s.date_text, s.time_text).value_or(now);

    const std::vector<std::uint8_t> subs = encode_subfields(c.subfields);
    h.subfield_len = static_cast<std::uint32_t>(subs.size());
    if (c.body.size() >= static_cast<std::size_t>(k_offset_limit) ||
        subs.size() >= static_cast<std::size_t>(k_offset_limit))
        return k_st_full;
    h.txt_len = static_cast<std::uint32_t>(c.body.size());

    std::uint16_t rc = take_lock();
    if (rc != 0) return rc;
    rc = append_locked(subs, c.body, h);
    const std::uint16_t unlocked = drop_lock();
    if (rc != 0) return rc;
    // The message is in the base; it becomes the current one.
    s.hdr = h;
    s.subfields = std::move(c.subfields);
    s.found = true;
    s.txt_pos = 0;
    return unlocked;
}

// Adds the message under the lock in the order body, header, index record,
// counters: until the index record is written no reader finds the message,
// and the counters follow it. Any failure on the way cuts the three files
// back to their old lengths and puts the counters back.
std::uint16_t TJamMsgBase::append_locked(const std::vector<std::uint8_t>& subs,
                                         const std::string& body, TJamMsgHeader& h) {
    TJamState& s = *st_;
    TJamSnapshot snap;
    std::uint16_t rc = check_locked(snap);
    if (rc != 0) return rc;
    const auto record = static_cast<std::uint32_t>(snap.jdx_size / k_index_record_size);
    if (static_cast<std::int64_t>(snap.jdt_size) + h.txt_len >= k_offset_limit ||
        static_cast<std::int64_t>(snap.jhr_size) + k_msg_header_size + subs.size() >= k_offset_limit ||
        static_cast<std::int64_t>(snap.jdx_size) + k_index_record_size >= k_offset_limit)
        return k_st_full;
    h.message_number = snap.base.base_msg_num + record;
    h.txt_offset = snap.jdt_size;

    std::vector<std::uint8_t> header(k_msg_header_size + subs.size());
    encode_msg_header(h, header.data());
    std::copy(subs.begin(), subs.end(), header.begin() + k_msg_header_size);
    std::uint8_t index[k_index_record_size];
    encode_index_record(TJamIndexRecord{jam_crc32(s.to), snap.jhr_size}, index);
    TJamBaseHeader base = snap.base;
    base.mod_counter += 1;
    base.active_msgs += 1;
    std::uint8_t counters[k_base_header_size];
    std::copy(std::begin(snap.raw), std::end(snap.raw), counters);
    encode_base_header(base, counters);

    bool counters_touched = false;
    TIoError err = TIoError::none;
    if (!body.empty()) err = share::write_at(s.jdt, body.data(), body.size(), snap.jdt_size);
    if (ok(err)) err = share::write_at(s.jhr, header.data(), header.size(), snap.jhr_size);
    if (ok(err)) err = share::FLUSHFILE(s.jdt);
    if (ok(err)) err = share::FLUSHFILE(s.jhr);
    if (ok(err)) err = share::write_at(s.jdx, index, k_index_record_size, snap.jdx_size);
    if (ok(err)) {
        counters_touched = true;
        err = share::write_at(s.jhr, counters + k_counters_at, k_counters_size, k_counters_at);
    }
    if (ok(err)) err = share::FLUSHFILE(s.jdx);
    if (ok(err)) err = share::FLUSHFILE(s.jhr);
    if (ok(err)) {
        s.cur_record = record;
        s.cur_hdr_offset = snap.jhr_size;
        return 0;
    }
    // The failure is what the caller hears about; the repair is best effort
    // and starts with the index, so that the message disappears first.
    (void)share::set_size(s.jdx, snap.jdx_size);
    if (counters_touched)
        (void)share::write_at(s.jhr, snap.raw + k_counters_at, k_counters_size, k_counters_at);
    (void)share::set_size(s.jhr, snap.jhr_size);
    (void)share::set_size(s.jdt, snap.jdt_size);
    (void)share::FLUSHFILE(s.jdx);
    (void)share::FLUSHFILE(s.jhr);
    (void)share::FLUSHFILE(s.jdt);
    return io_status(err);
}

// Writes the fixed part of the current message's header back (its subfields
// stay) and, when deleting, empties its index record and counts it out.
// Nothing is written unless the header found at the index record's offset
// is still the same message.
std::uint16_t TJamMsgBase::change_locked(const TJamMsgHeader& h, bool deleting) {
    TJamState& s = *st_;
    TJamSnapshot snap;
    std::uint16_t rc = check_locked(snap);
    if (rc != 0) return rc;
    if (s.cur_record < 0 || s.cur_record >= static_cast<std::int64_t>(snap.jdx_size / k_index_record_size)) return k_st_no_message;
    std::uint8_t index[k_index_record_size];
    std::size_t got = 0;
    TIoError err = share::read_at(s.jdx, index, k_index_record_size,
                                  s.cur_record * static_cast<std::int64_t>(k_index_record_size), got);
    if (!ok(err)) return io_status(err);
    const TJamIndexRecord r = decode_index_record(index);
    if (got != k_index_record_size || r.hdr_offset != s.cur_hdr_offset) return k_st_no_message;
    std::uint8_t raw[k_msg_header_size];
    err = share::read_at(s.jhr, raw, k_msg_header_size, r.hdr_offset, got);
    if (!ok(err)) return io_status(err);
    TJamMsgHeader on_disk;
    if (got != k_msg_header_size || !decode_msg_header(raw, on_disk)) return k_st_damaged;
    if (on_disk.message_number != h.message_number) return k_st_no_message;

    TJamMsgHeader changed = h;
    changed.subfield_len = on_disk.subfield_len;  // the subfields are not rewritten
    encode_msg_header(changed, raw);
    TJamBaseHeader base = snap.base;
    base.mod_counter += 1;
    const bool counted_out = deleting && (on_disk.attribute & k_attr_deleted) == 0;
    if (counted_out && base.active_msgs > 0) base.active_msgs -= 1;
    std::uint8_t counters[k_base_header_size];
    std::copy(std::begin(snap.raw), std::end(snap.raw), counters);
    encode_base_header(base, counters);

    err = share::write_at(s.jhr, raw, k_msg_header_size, r.hdr_offset);
    if (ok(err) && deleting) {
        encode_index_record(TJamIndexRecord{}, index);
        err = share::write_at(s.jdx, index, k_index_record_size,
                              s.cur_record * static_cast<std::int64_t>(k_index_record_size));
    }
    if (ok(err)) err = share::write_at(s.jhr, counters + k_counters_at, k_counters_size, k_counters_at);
    if (ok(err)) err = share::FLUSHFILE(s.jdx);
    if (ok(err)) err = share::FLUSHFILE(s.jhr);
    return io_status(err);
}

std::uint16_t TJamMsgBase::change_current(const TJamMsgHeader& h, bool deleting) {
    if (!st_ || !st_->opened) return k_st_not_open;
    if (!st_->found) return k_st_no_message;
    std::uint16_t rc = take_lock();
    if (rc != 0) return rc;
    rc = change_locked(h, deleting);
    const std::uint16_t unlocked = drop_lock();
    return rc != 0 ? rc : unlocked;
}

void TJamMsgBase::REWRITEHDR() {
    if (!st_) return;
    st_->change_status = change_current(st_->hdr, false);
}

void TJamMsgBase::DELETEMSG() {
    if (!st_) return;
    TJamMsgHeader h = st_->hdr;
    h.attribute |= k_attr_deleted;
    st_->change_status = change_current(h, true);
    if (st_->change_status == 0) st_->hdr = h;
}

bool TJamMsgBase::SETREAD(bool RS) {
    if (!st_ || !st_->found) return false;
    TJamMsgHeader h = st_->hdr;
    if (RS) {
        h.attribute |= k_attr_read;
    } else {
        h.attribute &= ~k_attr_read;
    }
    if (h.attribute == st_->hdr.attribute) return false;
    st_->change_status = change_current(h, false);
    if (st_->change_status != 0) return false;
    st_->hdr = h;
    return true;
}

}  // namespace quilt
