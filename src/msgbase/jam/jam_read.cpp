// JAM back end: the read side. Messages are found through the index, without
// the lock (other programs add to the base while it is read). Every offset is
// checked against the file sizes before it is followed, so a damaged base
// only hides the messages it spoils.
#include <algorithm>

#include "msgbase/jam/jam.h"
#include "util/binio.h"

namespace quilt {

using namespace jam;

// Counts whole index records from the size SHFILESIZE reports. A negative size, when the file is
// not open or cannot be stat'ed, gives 0, and a partial record at the end is not counted.
std::uint32_t TJamMsgBase::record_count() {
    const std::int32_t size = share::SHFILESIZE(st_->jdx);
    return size < 0 ? 0u : static_cast<std::uint32_t>(static_cast<std::size_t>(size) / k_index_record_size);
}

// Takes the 32-bit value at byte 20 of the header file as the number of index record 0. When fewer
// than 24 bytes can be read, numbering starts at 1. With base 1, record 4 is message 5.
std::uint32_t TJamMsgBase::base_number() {
    std::uint8_t raw[24];
    std::size_t got = 0;
    if (!ok(share::read_at(st_->jhr, raw, sizeof raw, 0, got)) || got != sizeof raw) return 1;
    return binio::get32(raw + 20);
}

// Loads header, subfields and the values taken from them for index record
// `record`; false when the record holds no message or leads nowhere sound.
bool TJamMsgBase::load_header(std::int64_t record) {
    TJamState& s = *st_;
    // The record is checked against the index size before anything is read.
    if (!s.opened || record < 0 || record >= record_count()) return false;
    std::uint8_t raw[k_msg_header_size];
    std::size_t got = 0;
    // The index record is read into the start of raw, and raw is reused afterwards for the fixed
    // message header.
    if (!ok(share::read_at(s.jdx, raw, k_index_record_size, record * static_cast<std::int64_t>(k_index_record_size), got)) ||
        got != k_index_record_size)
        return false;
    const TJamIndexRecord r = decode_index_record(raw);
    const std::int64_t jhr_size = share::SHFILESIZE(s.jhr);
    // An offset that points inside the base header, or whose fixed header would run past the end
    // of the file, is refused, so a bad index entry hides only its own message.
    if (r.hdr_offset == k_none || r.hdr_offset < k_base_header_size ||
        static_cast<std::int64_t>(r.hdr_offset + k_msg_header_size) > jhr_size)
        return false;
    TJamMsgHeader h;
    if (!ok(share::read_at(s.jhr, raw, k_msg_header_size, r.hdr_offset, got)) ||
        got != k_msg_header_size || !decode_msg_header(raw, h))
        return false;
    // The subfield read is limited to what the file still holds. If subfield_len says 500 but only
    // 60 bytes follow the fixed header, 60 are read and decoded.
    const std::int64_t room = jhr_size - r.hdr_offset - static_cast<std::int64_t>(k_msg_header_size);
    std::vector<std::uint8_t> subs(static_cast<std::size_t>(std::min<std::int64_t>(h.subfield_len, room)));
    if (!ok(share::read_at(s.jhr, subs.data(), subs.size(), r.hdr_offset + k_msg_header_size, got)))
        return false;
    // Subfields up to the first one that does not fit are kept.
    (void)decode_subfields(subs.data(), got, s.subfields);

    // State is changed only from here on, so a failed load leaves the previous message current.
    s.hdr = h;
    s.cur_record = record;
    s.cur_hdr_offset = r.hdr_offset;
    s.from.clear();
    s.to.clear();
    s.subject.clear();
    s.orig = TMsgAddr{};
    s.dest = TMsgAddr{};
    // Only the first subfield of each kind counts. For the two addresses, a later subfield is
    // tried only while none has parsed yet.
    bool seen_from = false, seen_to = false, seen_subj = false, seen_o = false, seen_d = false;
    for (const TJamSubfield& sf : s.subfields) {
        if (sf.lo_id == k_sf_sendername && !seen_from) seen_from = true, s.from = sf.data;
        if (sf.lo_id == k_sf_receivername && !seen_to) seen_to = true, s.to = sf.data;
        if (sf.lo_id == k_sf_subject && !seen_subj) seen_subj = true, s.subject = sf.data;
        if (sf.lo_id == k_sf_oaddress && !seen_o) seen_o = parse_address(sf.data, s.orig);
        if (sf.lo_id == k_sf_daddress && !seen_d) seen_d = parse_address(sf.data, s.dest);
    }
    s.date_text = date_text_of(h.date_written);
    s.time_text = time_text_of(h.date_written);
    // The old text is dropped, and MSGTXTSTARTUP builds it again for this header.
    s.text.clear();
    s.txt_pos = 0;
    return true;
}

// Walks the index from record `from` in direction `step` to the first record
// that holds a message not marked deleted.
void TJamMsgBase::seek_walk(std::int64_t from, int step) {
    TJamState& s = *st_;
    s.found = false;
    if (!s.opened) return;
    const std::int64_t count = record_count();
    // A start outside the index is moved to the nearest valid record in the walking direction,
    // unless that lies behind the walk. For example, SEEKPRIOR from record 0 starts at -1, and the
    // loop never runs.
    std::int64_t i = step > 0 ? std::max<std::int64_t>(from, 0) : std::min<std::int64_t>(from, count - 1);
    s.cur_record = from;
    for (; i >= 0 && i < count; i += step) {
        // Records that fail to load are passed over in the same way as deleted ones.
        if (load_header(i) && (s.hdr.attribute & k_attr_deleted) == 0) {
            s.found = true;
            return;
        }
    }
    // When nothing is found, the current record goes back to the starting point, so a later
    // SEEKNEXT or SEEKPRIOR continues from there.
    s.cur_record = from;
}

void TJamMsgBase::SEEKFIRST(std::int32_t MSGNUM) {
    if (!st_ || !st_->opened) return;
    // Subtracting the base number turns a message number into an index record: base 1 and MSGNUM 1
    // give record 0.
    seek_walk(static_cast<std::int64_t>(MSGNUM) - base_number(), 1);
}

void TJamMsgBase::SEEKNEXT() {
    if (st_ && st_->opened) seek_walk(st_->cur_record + 1, 1);
}

void TJamMsgBase::SEEKPRIOR() {
    if (st_ && st_->opened) seek_walk(st_->cur_record - 1, -1);
}

bool TJamMsgBase::SEEKFOUND() { return st_ && st_->found; }

std::int32_t TJamMsgBase::GETMSGNUM() {
    if (!st_ || !st_->found) return 0;
    return static_cast<std::int32_t>(base_number() + st_->cur_record);
}

std::int32_t TJamMsgBase::GETHIGHMSGNUM() {
    if (!st_ || !st_->opened) return 0;
    // The highest number is the base plus the record count minus one, so base 1 with 10 records
    // gives 10.
    return static_cast<std::int32_t>(static_cast<std::int64_t>(base_number()) + record_count() - 1);
}

std::int32_t TJamMsgBase::NUMBEROFMSGS() {
    if (!st_ || !st_->opened) return 0;
    const std::uint32_t count = record_count();
    // Reads the whole index at once and counts the records whose header offset is not k_none. A
    // short read counts only the whole records that arrived.
    std::vector<std::uint8_t> index(static_cast<std::size_t>(count) * k_index_record_size);
    std::size_t got = 0;
    if (!ok(share::read_at(st_->jdx, index.data(), index.size(), 0, got))) return 0;
    std::int32_t live = 0;
    for (std::size_t at = 0; at + k_index_record_size <= got; at += k_index_record_size)
        if (decode_index_record(&index[at]).hdr_offset != k_none) ++live;
    return live;
}

std::int32_t TJamMsgBase::GETMSGLOC() { return st_ ? static_cast<std::int32_t>(st_->cur_record) : 0; }

void TJamMsgBase::SETMSGLOC(std::int32_t ML) {
    if (!st_) return;
    // The location is kept even when the record does not load, so SEEKNEXT continues from it.
    st_->found = load_header(ML);
    st_->cur_record = ML;
}

void TJamMsgBase::INITMSGHDR() {
    // Reloads the header so that its values match the file as it is now. A record that no longer
    // loads clears found.
    if (st_ && st_->found) st_->found = load_header(st_->cur_record);
}

// The text of a stored message as the interface hands it out: the control
// lines its subfields stand for, then the body, then (echomail) its SEEN-BY
// and PATH lines.
void TJamMsgBase::load_text() {
    TJamState& s = *st_;
    // A message counts as netmail if its stored type bit says so or the area's mail type does.
    // control_lines_of receives this flag and returns the trailing lines in tail.
    const bool netmail = (s.hdr.attribute & k_attr_typenet) != 0 || s.mail_type == MMTNETMAIL;
    std::string tail;
    s.text = control_lines_of(s.subfields, netmail, &tail);
    const std::int64_t jdt_size = share::SHFILESIZE(s.jdt);
    // The body is limited to the data file. With txt_offset 100, txt_len 50 and a 120-byte file,
    // 20 bytes are read. An offset at or past the end reads nothing.
    const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(s.hdr.txt_offset) + s.hdr.txt_len, jdt_size);
    if (s.hdr.txt_len > 0 && end > s.hdr.txt_offset) {
        std::string body(static_cast<std::size_t>(end - s.hdr.txt_offset), '\0');
        std::size_t got = 0;
        if (ok(share::read_at(s.jdt, body.data(), body.size(), s.hdr.txt_offset, got))) {
            // A short read keeps only the bytes that arrived. If the read fails, the body is left
            // out, but the tail is still appended.
            body.resize(got);
            s.text += body;
        }
    }
    s.text += tail;
    s.txt_pos = 0;
}

void TJamMsgBase::MSGTXTSTARTUP() {
    if (!st_) return;
    TJamState& s = *st_;
    // The header is reloaded first, so the text belongs to the record as it now stands on disk.
    if (s.found) s.found = load_header(s.cur_record);
    if (s.found)
        load_text();
    else
        s.text.clear();
    s.txt_pos = 0;
    // WRAPPED is reset so the first GETSTRING keeps a leading space. An empty text reports EOM
    // before any GETCHAR call.
    WRAPPED = false;
    EOM = s.text.empty();
}

// EOM is set as soon as the last character has been handed out.
char TJamMsgBase::GETCHAR() {
    if (!st_) return '\0';
    TJamState& s = *st_;
    if (s.txt_pos >= s.text.size()) {
        EOM = true;
        return '\0';
    }
    const char c = s.text[s.txt_pos++];
    // Setting EOM along with the last character lets a reading loop stop without an extra call
    // that returns '\0'.
    if (s.txt_pos >= s.text.size()) EOM = true;
    return c;
}

std::int32_t TJamMsgBase::GETTXTPOS() { return st_ ? static_cast<std::int32_t>(st_->txt_pos) : 0; }

void TJamMsgBase::SETTXTPOS(std::int32_t TP) {
    if (!st_) return;
    TJamState& s = *st_;
    // Positions are clamped into the text: -5 becomes 0, and anything past the end becomes the
    // text size, which sets EOM. GETSTRING relies on this to step back to a word that did not fit.
    s.txt_pos = static_cast<std::size_t>(std::clamp<std::int64_t>(TP, 0, static_cast<std::int64_t>(s.text.size())));
    EOM = s.txt_pos >= s.text.size();
}

std::string TJamMsgBase::GETFROM() { return st_ ? st_->from : std::string(); }
std::string TJamMsgBase::GETTO() { return st_ ? st_->to : std::string(); }
std::string TJamMsgBase::GETSUBJ() { return st_ ? st_->subject : std::string(); }
// The header's cost is cut to the 16 bits of the interface.
std::uint16_t TJamMsgBase::GETCOST() { return st_ ? static_cast<std::uint16_t>(st_->hdr.cost) : 0; }

std::string TJamMsgBase::GETDATE() {
    if (!st_) return std::string();
    // When the stored text is empty, it is formatted again from the header's date_written.
    return st_->date_text.empty() ? date_text_of(st_->hdr.date_written) : st_->date_text;
}

std::string TJamMsgBase::GETTIME() {
    if (!st_) return std::string();
    return st_->time_text.empty() ? time_text_of(st_->hdr.date_written) : st_->time_text;
}

std::int32_t TJamMsgBase::GETREFER() { return st_ ? static_cast<std::int32_t>(st_->hdr.reply_to) : 0; }
std::int32_t TJamMsgBase::GETSEEALSO() { return st_ ? static_cast<std::int32_t>(st_->hdr.reply_1st) : 0; }
std::int32_t TJamMsgBase::GETNEXTSEEALSO() {
    return st_ ? static_cast<std::int32_t>(st_->hdr.reply_next) : 0;
}

void TJamMsgBase::GETORIG(TMsgAddr& ADDR) {
    if (st_) ADDR = st_->orig;
}
void TJamMsgBase::GETDEST(TMsgAddr& ADDR) {
    if (st_) ADDR = st_->dest;
}

}  // namespace quilt
