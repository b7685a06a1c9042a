// JAM records field by field, the CRC, dates, and the translation between a
// netmail's control lines and the subfields of its header.
#include <ctime>

#include "msgbase/jam/jam.h"
#include "util/binio.h"
#include "util/dosdate.h"
#include "util/generalp.h"

namespace quilt::jam {

using binio::get16;
using binio::get32;
using binio::put16;
using binio::put32;

namespace {

// Four signature bytes that open every base header and message header; the encoders write them and
// the decoders refuse a record without them.
constexpr std::uint8_t k_signature[4] = {'J', 'A', 'M', 0};

void put_signature(std::uint8_t* p) {
    for (int i = 0; i < 4; ++i) p[i] = k_signature[i];
}

bool has_signature(const std::uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] != k_signature[i]) return false;
    return true;
}

// Strips only blanks and tabs from both ends, so a stray carriage return or NUL stays part of the
// value.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Reads an unsigned decimal number of at most 16 bits that fills `s`.
bool parse_u16(std::string_view s, std::uint16_t& v) {
    // Five digits at most keeps n at or below 99999, so it cannot overflow before the 0xFFFF test
    // below. A value like "65536" gets past the length check and is rejected there.
    if (s.empty() || s.size() > 5) return false;
    std::uint32_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n > 0xFFFF) return false;
    v = static_cast<std::uint16_t>(n);
    return true;
}

// Every subfield built here has hi_id 0, and its data is cut to the first max bytes, so callers
// pass each field's own limit.
TJamSubfield subfield(std::uint16_t id, std::string_view data, std::size_t max) {
    return TJamSubfield{id, 0, std::string(data.substr(0, max))};
}

// FLAGS tokens that have an attribute bit. KFS and TFS also stay in the
// FLAGS subfield: tossers that route by that line pick the flow-file
// directive from it, not from the bit.
struct TFlagToken {
    const char* token;
    std::uint32_t bit;
    // When true, a matching token sets its bit and is also copied into the FLAGS subfield text.
    // When false, only the bit records it.
    bool keep_token;
};
constexpr TFlagToken k_flag_tokens[] = {
    {"PVT", k_attr_private, false},    {"HLD", k_attr_hold, false},
    {"CRA", k_attr_crash, false},      {"K/S", k_attr_killsent, false},
    {"SNT", k_attr_sent, false},       {"RCV", k_attr_read, false},
    {"A/S", k_attr_archivesent, false}, {"DIR", k_attr_direct, false},
    {"ZON", k_attr_gate, false},       {"FIL", k_attr_fileattach, false},
    {"FRQ", k_attr_filerequest, false}, {"IMM", k_attr_immediate, false},
    {"KFS", k_attr_killfile, true},    {"TFS", k_attr_truncfile, true},
    {"LOK", k_attr_locked, false},     {"RRQ", k_attr_receiptreq, false},
    {"CFM", k_attr_confirmreq, false}, {"FPU", k_attr_fpu, false},
};

// The keyword of a control line ("MSGID" of "MSGID: x", "INTL" of "INTL a b")
// and the value after it, without blanks around it.
void split_control(std::string_view line, std::string_view& keyword, std::string_view& value) {
    // The keyword ends at the first blank or colon. For "MSGID: 2:1/2 abc" that gives keyword
    // "MSGID" and value "2:1/2 abc", and for "INTL 1:2/3 1:4/5" it gives "INTL" and "1:2/3 1:4/5".
    std::size_t end = 0;
    while (end < line.size() && line[end] != ' ' && line[end] != ':') ++end;
    keyword = line.substr(0, end);
    std::string_view rest = line.substr(end);
    if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    value = trim(rest);
}

// Two addresses of an INTL line, each Z:N/F.
bool parse_intl(std::string_view value, TMsgAddr& dest, TMsgAddr& orig) {
    // The destination comes first and the origin second. Only zone, net and node are copied, so
    // points set by FMPT/TOPT survive an INTL line in any order. If either address fails, neither
    // output is touched.
    const std::size_t blank = value.find(' ');
    if (blank == std::string_view::npos) return false;
    TMsgAddr d, o;
    if (!parse_address(value.substr(0, blank), d) || !parse_address(trim(value.substr(blank)), o))
        return false;
    dest.ZONE = d.ZONE;
    dest.NET = d.NET;
    dest.NODE = d.NODE;
    orig.ZONE = o.ZONE;
    orig.NET = o.NET;
    orig.NODE = o.NODE;
    return true;
}

}  // namespace

// ---- Codecs ------------------------------------------------------------------

void encode_base_header(const TJamBaseHeader& h, std::uint8_t* p) {
    // Bytes 0–23 are the signature followed by five 32-bit fields, in the same offsets that
    // decode_base_header reads back.
    put_signature(p);
    put32(p + 4, h.date_created);
    put32(p + 8, h.mod_counter);
    put32(p + 12, h.active_msgs);
    put32(p + 16, h.password_crc);
    put32(p + 20, h.base_msg_num);
}

bool decode_base_header(const std::uint8_t* p, TJamBaseHeader& h) {
    // A missing signature leaves h untouched and reports failure.
    if (!has_signature(p)) return false;
    h.date_created = get32(p + 4);
    h.mod_counter = get32(p + 8);
    h.active_msgs = get32(p + 12);
    h.password_crc = get32(p + 16);
    h.base_msg_num = get32(p + 20);
    return true;
}

void encode_msg_header(const TJamMsgHeader& h, std::uint8_t* p) {
    // Fixed layout of 76 bytes: the signature, two 16-bit words at offsets 4 and 6, then seventeen
    // 32-bit fields every four bytes from offset 8 to 72.
    put_signature(p);
    put16(p + 4, h.revision);
    put16(p + 6, h.reserved_word);
    put32(p + 8, h.subfield_len);
    put32(p + 12, h.times_read);
    put32(p + 16, h.msgid_crc);
    put32(p + 20, h.reply_crc);
    put32(p + 24, h.reply_to);
    put32(p + 28, h.reply_1st);
    put32(p + 32, h.reply_next);
    put32(p + 36, h.date_written);
    put32(p + 40, h.date_received);
    put32(p + 44, h.date_processed);
    put32(p + 48, h.message_number);
    put32(p + 52, h.attribute);
    put32(p + 56, h.attribute2);
    put32(p + 60, h.txt_offset);
    put32(p + 64, h.txt_len);
    put32(p + 68, h.password_crc);
    put32(p + 72, h.cost);
}

bool decode_msg_header(const std::uint8_t* p, TJamMsgHeader& h) {
    // Offsets mirror encode_msg_header exactly, so a round trip reproduces every field.
    // subfield_len says how many bytes of subfields follow the fixed part, for decode_subfields.
    if (!has_signature(p)) return false;
    h.revision = get16(p + 4);
    h.reserved_word = get16(p + 6);
    h.subfield_len = get32(p + 8);
    h.times_read = get32(p + 12);
    h.msgid_crc = get32(p + 16);
    h.reply_crc = get32(p + 20);
    h.reply_to = get32(p + 24);
    h.reply_1st = get32(p + 28);
    h.reply_next = get32(p + 32);
    h.date_written = get32(p + 36);
    h.date_received = get32(p + 40);
    h.date_processed = get32(p + 44);
    h.message_number = get32(p + 48);
    h.attribute = get32(p + 52);
    h.attribute2 = get32(p + 56);
    h.txt_offset = get32(p + 60);
    h.txt_len = get32(p + 64);
    h.password_crc = get32(p + 68);
    h.cost = get32(p + 72);
    return true;
}

void encode_index_record(const TJamIndexRecord& r, std::uint8_t* p) {
    // An index record is 8 bytes: the user CRC, then the offset of the message header.
    put32(p, r.user_crc);
    put32(p + 4, r.hdr_offset);
}

TJamIndexRecord decode_index_record(const std::uint8_t* p) {
    return TJamIndexRecord{get32(p), get32(p + 4)};
}

std::vector<std::uint8_t> encode_subfields(const std::vector<TJamSubfield>& list) {
    // Sizes every entry first so the buffer is allocated once. Each entry is a head of
    // k_subfield_head_size bytes (lo_id, hi_id, 32-bit data length at offset 4), then the raw data
    // bytes.
    std::size_t total = 0;
    for (const auto& sf : list) total += k_subfield_head_size + sf.data.size();
    std::vector<std::uint8_t> out(total);
    std::uint8_t* p = out.data();
    for (const auto& sf : list) {
        put16(p, sf.lo_id);
        put16(p + 2, sf.hi_id);
        put32(p + 4, static_cast<std::uint32_t>(sf.data.size()));
        p += k_subfield_head_size;
        for (char c : sf.data) *p++ = static_cast<std::uint8_t>(c);
    }
    return out;
}

bool decode_subfields(const std::uint8_t* p, std::size_t len, std::vector<TJamSubfield>& out) {
    // On failure, out keeps the subfields decoded before the bad entry.
    out.clear();
    std::size_t at = 0;
    while (at < len) {
        if (len - at < k_subfield_head_size) return false;
        const std::uint32_t dat_len = get32(p + at + 4);
        // The data must be below k_subfield_limit and must fit in what is left after the head.
        // With len 20, an 8-byte head at 0 and dat_len 15, only 12 bytes remain, so it returns
        // false.
        if (dat_len >= k_subfield_limit || dat_len > len - at - k_subfield_head_size) return false;
        TJamSubfield sf;
        sf.lo_id = get16(p + at);
        sf.hi_id = get16(p + at + 2);
        sf.data.assign(reinterpret_cast<const char*>(p + at + k_subfield_head_size), dat_len);
        out.push_back(std::move(sf));
        at += k_subfield_head_size + dat_len;
    }
    return true;
}

std::uint32_t jam_crc32(std::string_view s) {
    std::uint32_t r = 0xFFFFFFFFu;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        // Only ASCII A–Z is lowered before hashing, so "MSGID" and "msgid" give the same value
        // while bytes above 127 pass unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
        r ^= c;
        // 0u - (r & 1) is all ones when the low bit is set and zero otherwise, so the constant is
        // XORed in without a branch.
        for (int i = 0; i < 8; ++i) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
    }
    return r;
}

// ---- Dates ---------------------------------------------------------------------

std::uint32_t jam_date_now() { return DTTOUNIXDATE(current_moment()); }

// tm_gmtoff is seconds east of UTC for the local zone. If localtime_r fails, the offset counts as
// zero.
std::int32_t utc_offset_now() {
    const std::time_t t = std::time(nullptr);
    std::tm lt{};
    if (localtime_r(&t, &lt) == nullptr) return 0;
    return static_cast<std::int32_t>(lt.tm_gmtoff);
}

std::optional<std::uint32_t> jam_date_of(std::string_view mmddyy, std::string_view hhmm) {
    // Expects "MM-DD-YY" and "HH:MM": fields are read at offsets 0, 3, 6 and 0, 3, so the
    // separators are never checked.
    const int month = parse_two_digits(mmddyy, 0);
    const int day = parse_two_digits(mmddyy, 3);
    const int year = parse_two_digits(mmddyy, 6);
    const int hour = parse_two_digits(hhmm, 0);
    const int min = parse_two_digits(hhmm, 3);
    // Day is only checked against 1–31, not against the month, so "02-31-99" passes here and goes
    // on to DTTOUNIXDATE.
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 0) return std::nullopt;
    if (hour < 0 || hour > 23 || min < 0 || min > 59) return std::nullopt;
    TDateTimeRec dt;
    // Two-digit years pivot at 80: "95" becomes 1995 and "05" becomes 2005.
    dt.YEAR = static_cast<std::uint16_t>(year >= 80 ? 1900 + year : 2000 + year);
    dt.MONTH = static_cast<std::uint16_t>(month);
    dt.DAY = static_cast<std::uint16_t>(day);
    dt.HOUR = static_cast<std::uint16_t>(hour);
    dt.MIN = static_cast<std::uint16_t>(min);
    return DTTOUNIXDATE(dt);
}

std::string date_text_of(std::uint32_t jam_date) {
    TDateTimeRec dt;
    UNIXTODT(jam_date, dt);
    // Writes MM-DD-YY, the same field order that jam_date_of reads.
    return two_digits(dt.MONTH) + "-" + two_digits(dt.DAY) + "-" + two_digits(dt.YEAR);
}

std::string time_text_of(std::uint32_t jam_date) {
    TDateTimeRec dt;
    UNIXTODT(jam_date, dt);
    return two_digits(dt.HOUR) + ":" + two_digits(dt.MIN);
}

// Renders an offset as [-]HHMM with no '+' for east. Example: 19800 seconds is 330 minutes, giving
// "0530", and -18000 gives "-0500". Hours are kept to two digits by % 100.
std::string tzutc_text(std::int32_t east_seconds) {
    const std::int64_t east = east_seconds;
    const std::int64_t abs_min = (east < 0 ? -east : east) / 60;
    const auto hours = static_cast<unsigned>(abs_min / 60 % 100);
    const auto mins = static_cast<unsigned>(abs_min % 60);
    return (east < 0 ? "-" : "") + two_digits(hours) + two_digits(mins);
}

// ---- Addresses -------------------------------------------------------------------

std::string address_text(const TMsgAddr& a) {
    std::string s = POINTLESSADDRSTR(a);
    // A point is written as ".N" only when it is nonzero, so a node address has no trailing ".0".
    if (a.POINT != 0) s += "." + std::to_string(a.POINT);
    return s;
}

bool parse_address(std::string_view s, TMsgAddr& a) {
    // Anything from '@' on (a domain) is dropped before parsing. A colon must come before the
    // slash.
    const std::size_t at = s.find('@');
    if (at != std::string_view::npos) s = s.substr(0, at);
    const std::size_t colon = s.find(':');
    const std::size_t slash = s.find('/');
    if (colon == std::string_view::npos || slash == std::string_view::npos || slash < colon)
        return false;
    // The dot is searched only after the slash. For "2:5020/1042.7", zone is 2, net 5020, node
    // 1042 and point 7. Without a dot, the point is whatever a default TMsgAddr holds.
    const std::size_t dot = s.find('.', slash);
    TMsgAddr r;
    if (!parse_u16(s.substr(0, colon), r.ZONE) ||
        !parse_u16(s.substr(colon + 1, slash - colon - 1), r.NET))
        return false;
    if (dot == std::string_view::npos) {
        if (!parse_u16(s.substr(slash + 1), r.NODE)) return false;
    } else if (!parse_u16(s.substr(slash + 1, dot - slash - 1), r.NODE) ||
               !parse_u16(s.substr(dot + 1), r.POINT)) {
        return false;
    }
    // The target is written only after every part has parsed, so on failure `a` is unchanged.
    a.ZONE = r.ZONE;
    a.NET = r.NET;
    a.NODE = r.NODE;
    a.POINT = r.POINT;
    return true;
}

// ---- Control lines and subfields ----------------------------------------------

TJamComposed compose_message(const TJamDraft& draft) {
    TJamComposed c;
    // These start as the draft's addresses. INTL, FMPT and TOPT lines in the text override parts
    // of them, and the results become the address subfields.
    TMsgAddr orig = draft.orig, dest = draft.dest;
    std::optional<std::string> msgid, reply, pid, tzutc;
    std::string flags;
    std::vector<TJamSubfield> others;  // FTS kludges, SEEN-BY, PATH in text order

    std::string_view text = draft.text;
    while (!text.empty()) {
        const std::size_t cr = text.find('\r');
        std::string_view raw = text.substr(0, cr);
        // Lines are split on carriage returns. A final segment without one is still processed, and
        // text ending in '\r' adds no extra empty line.
        text = cr == std::string_view::npos ? std::string_view() : text.substr(cr + 1);
        // A line feed after a carriage return, and NUL bytes, never reach the
        // body: other readers measure bodies up to the first NUL.
        std::string line;
        for (char ch : raw)
            if (ch != '\n' && ch != '\0') line += ch;

        if (line.empty() || line.front() != '\x01') {
            // In echomail, SEEN-BY lines leave the body and become subfields. Their text after
            // "SEEN-BY:" is trimmed and kept in text order.
            if (draft.echomail && line.rfind("SEEN-BY:", 0) == 0) {
                others.push_back(subfield(k_sf_seenby2d, trim(std::string_view(line).substr(8)),
                                          k_subfield_limit - 1));
                continue;
            }
            // Every body line, empty ones included, is rejoined with a carriage return.
            c.body += line;
            c.body += '\r';
            continue;
        }
        const std::string_view control = trim(std::string_view(line).substr(1));
        std::string_view keyword, value;
        split_control(control, keyword, value);
        // An INTL, FMPT or TOPT whose value fails to parse falls through the chain and is kept as
        // a plain FTS kludge subfield.
        if (keyword == "INTL" && parse_intl(value, dest, orig)) continue;
        std::uint16_t point = 0;
        if (keyword == "FMPT" && parse_u16(value, point)) {
            orig.POINT = point;
        } else if (keyword == "TOPT" && parse_u16(value, point)) {
            dest.POINT = point;
        } else if (keyword == "MSGID" && !msgid) {
            msgid = std::string(value.substr(0, k_msgid_max));
        } else if (keyword == "REPLY" && !reply) {
            reply = std::string(value.substr(0, k_msgid_max));
        } else if (keyword == "PID" && !pid) {
            pid = std::string(value.substr(0, k_pid_max));
        } else if (keyword == "TZUTC" && !tzutc) {
            std::string_view v = value;
            // A leading '+' is dropped, so "+0200" is stored as "0200", matching tzutc_text's
            // form.
            if (!v.empty() && v.front() == '+') v.remove_prefix(1);
            tzutc = std::string(v);
        } else if (keyword == "FLAGS") {
            std::string_view rest = value;
            while (!rest.empty()) {
                const std::size_t blank = rest.find(' ');
                const std::string_view token = rest.substr(0, blank);
                rest = blank == std::string_view::npos ? std::string_view() : trim(rest.substr(blank));
                if (token.empty()) continue;
                // Tokens not in the table are kept. A table token is kept only if its keep_token
                // is set. Example: "FLAGS PVT KFS XYZ" sets the private and killfile bits and
                // leaves "KFS XYZ".
                bool keep = true;
                for (const TFlagToken& t : k_flag_tokens) {
                    if (token != t.token) continue;
                    c.flag_bits |= t.bit;
                    keep = t.keep_token;
                }
                if (!keep) continue;
                if (!flags.empty()) flags += ' ';
                flags += token;
            }
        } else if (draft.echomail && keyword == "PATH") {
            others.push_back(subfield(k_sf_path2d, value, k_subfield_limit - 1));
        } else {
            others.push_back(subfield(k_sf_ftskludge, control, k_kludge_max));
        }
    }

    // Subfield order is fixed: sender, receiver, subject, origin and destination addresses, then
    // the optional ones, then the kludges, SEEN-BY and PATH in text order.
    auto& sf = c.subfields;
    sf.push_back(subfield(k_sf_sendername, draft.from, k_name_max));
    sf.push_back(subfield(k_sf_receivername, draft.to, k_name_max));
    sf.push_back(subfield(k_sf_subject, draft.subject, k_subject_max));
    sf.push_back(subfield(k_sf_oaddress, address_text(orig), k_address_max));
    sf.push_back(subfield(k_sf_daddress, address_text(dest), k_address_max));
    if (msgid) {
        sf.push_back(subfield(k_sf_msgid, *msgid, k_msgid_max));
        // The header CRCs are taken over the stored, already truncated text, the same bytes a
        // reader sees in the subfield.
        c.msgid_crc = jam_crc32(*msgid);
    }
    if (reply) {
        sf.push_back(subfield(k_sf_replyid, *reply, k_msgid_max));
        c.reply_crc = jam_crc32(*reply);
    }
    if (pid) sf.push_back(subfield(k_sf_pid, *pid, k_pid_max));
    // A TZUTC line in the text wins over the draft's zone. Either way, at most 5 characters are
    // stored.
    const std::string zone_text = tzutc ? *tzutc : draft.tzutc;
    if (!zone_text.empty()) sf.push_back(subfield(k_sf_tzutcinfo, zone_text, 5));
    if (!flags.empty()) sf.push_back(subfield(k_sf_flags, flags, k_kludge_max));
    for (auto& other : others) sf.push_back(std::move(other));
    return c;
}

std::string control_lines_of(const std::vector<TJamSubfield>& list, bool netmail,
                             std::string* tail) {
    // Only the first origin and first destination address subfields count; later duplicates are
    // ignored.
    const TJamSubfield* orig = nullptr;
    const TJamSubfield* dest = nullptr;
    for (const auto& sf : list) {
        if (sf.lo_id == k_sf_oaddress && !orig) orig = &sf;
        if (sf.lo_id == k_sf_daddress && !dest) dest = &sf;
    }
    std::string out;
    auto line = [&out](std::string_view s) {
        out += '\x01';
        out += s;
        out += '\r';
    };
    TMsgAddr o, d;
    const bool have_o = orig && parse_address(orig->data, o);
    const bool have_d = dest && parse_address(dest->data, d);
    // INTL is emitted only for netmail with both addresses readable, destination first, without
    // points. The points follow as FMPT and TOPT lines.
    if (netmail && have_o && have_d) line("INTL " + POINTLESSADDRSTR(d) + " " + POINTLESSADDRSTR(o));
    if (have_o && o.POINT != 0) line("FMPT " + std::to_string(o.POINT));
    if (have_d && d.POINT != 0) line("TOPT " + std::to_string(d.POINT));
    // Subfields are turned back into lines in list order. Kinds without a case here (names,
    // subject, addresses) produce nothing.
    for (const auto& sf : list) {
        switch (sf.lo_id) {
            case k_sf_msgid: line("MSGID: " + sf.data); break;
            case k_sf_replyid: line("REPLY: " + sf.data); break;
            case k_sf_pid: line("PID: " + sf.data); break;
            case k_sf_flags: line("FLAGS " + sf.data); break;
            case k_sf_tzutcinfo: line("TZUTC: " + sf.data); break;
            case k_sf_ftskludge: line(sf.data); break;
            case k_sf_trace: line("Via " + sf.data); break;
            // SEEN-BY and PATH go to *tail, for the end of the text, as a plain line and a \x01
            // line. With a null tail they are dropped.
            case k_sf_seenby2d:
                if (tail) *tail += "SEEN-BY: " + sf.data + "\r";
                break;
            case k_sf_path2d:
                if (tail) *tail += "\x01PATH: " + sf.data + "\r";
                break;
            default: break;
        }
    }
    return out;
}

}  // namespace quilt::jam
