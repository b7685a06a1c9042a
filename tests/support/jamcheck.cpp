/*
 * Decodes and encodes JAM message bases for tests, with no help from the program's own back end.
 * read_base loads the four files and checks the 1024-byte base header. It then walks the index
 * eight bytes per message, decoding each 76-byte fixed header, its subfields and its body. For
 * every mismatch it appends a text to problems instead of stopping. build_base lays out the same
 * structures in order: base header, then each header with its subfields, bodies appended to .jdt,
 * and one index record per message; both sides share the crc and little-endian helpers below.
 */
#include "support/jamcheck.h"

#include <array>
#include <cstdio>

#include "support/tempdir.h"

namespace quilt::testing::jamcheck {

namespace {

// The reflected CRC-32 table for polynomial 0xEDB88320, built once on first use by a
// function-local static and shared by every crc call.
const std::array<std::uint32_t, 256>& crc_table() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

}  // namespace

// Starts from 0xFFFFFFFF and returns the register with no final XOR, so the empty string yields
// 0xFFFFFFFF, the same value the index and header use for an absent subfield.
std::uint32_t crc(std::string_view s) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (char ch : s) {
        unsigned char b = static_cast<unsigned char>(ch);
        // Only ASCII A-Z are folded; bytes from 128 up pass unchanged.
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        c = crc_table()[(c ^ b) & 0xFF] ^ (c >> 8);
    }
    return c;
}

// Assembles four bytes least significant first, e.g. 'J','A','M',0 gives 0x004D414A; there is no
// bounds check, so callers must ensure at + 4 <= size.
std::uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

// Appends the least significant byte first: 0x01020304 becomes 04 03 02 01.
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

// Returns the first match only, and "" both for an absent and an empty subfield; count tells the
// two apart.
std::string Msg::sub(std::uint16_t id) const {
    for (const Sub& s : subs)
        if (s.id == id) return s.data;
    return "";
}

std::size_t Msg::count(std::uint16_t id) const {
    std::size_t n = 0;
    for (const Sub& s : subs) n += s.id == id;
    return n;
}

Base read_base(const std::string& stem, bool packed) {
    Base base;
    auto problem = [&base](std::string what) { base.problems.push_back(std::move(what)); };
    // All four files are checked before any is read, so one call lists every missing extension;
    // .jlr is only checked for existence.
    for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
        if (!exists(stem + ext)) problem(std::string("missing ") + ext);
    if (!base.problems.empty()) return base;
    const std::string jhr = read_file(stem + ".jhr");
    const std::string jdt = read_file(stem + ".jdt");
    const std::string jdx = read_file(stem + ".jdx");
    // A base header under 1024 bytes or without the JAM signature stops the read, since none of
    // its fields can be relied on.
    if (jhr.size() < 1024 || jhr.compare(0, 4, std::string("JAM\0", 4)) != 0) {
        problem("no base header");
        return base;
    }
    base.date_created = le32(jhr, 4);
    base.mod_counter = le32(jhr, 8);
    base.active_msgs = le32(jhr, 12);
    base.password_crc = le32(jhr, 16);
    base.base_msg_num = le32(jhr, 20);
    // A size that is not a multiple of 8 is reported but reading goes on; the division drops the
    // trailing partial record.
    if (jdx.size() % 8 != 0) problem("index size " + std::to_string(jdx.size()));
    base.index_records = static_cast<std::uint32_t>(jdx.size() / 8);

    std::size_t next_hdr = 1024, next_txt = 0;
    std::uint32_t active = 0;
    for (std::uint32_t i = 0; i < base.index_records; ++i) {
        const std::string at = "record " + std::to_string(i) + ": ";
        Msg m;
        m.number = base.base_msg_num + i;
        m.user_crc = le32(jdx, i * 8);
        m.hdr_offset = le32(jdx, i * 8 + 4);
        // An index record with header offset 0xFFFFFFFF is emptied: it is skipped without a
        // problem, is not counted as active and gets no Msg.
        if (m.hdr_offset == 0xFFFFFFFFu) continue;
        // The 64-bit sum keeps an offset near 0xFFFFFFFF from wrapping past the size check; the
        // fixed header is 76 bytes.
        if (m.hdr_offset < 1024 || m.hdr_offset + 76ull > jhr.size()) {
            problem(at + "header offset " + hex(m.hdr_offset));
            continue;
        }
        const std::size_t h = m.hdr_offset;
        // A bad signature is reported but the fields are still decoded, so later checks can add
        // their own problems.
        if (jhr.compare(h, 4, std::string("JAM\0", 4)) != 0) problem(at + "header signature");
        m.revision = le16(jhr, h + 4);
        m.reserved = le16(jhr, h + 6);
        m.subfield_len = le32(jhr, h + 8);
        m.times_read = le32(jhr, h + 12);
        m.msgid_crc = le32(jhr, h + 16);
        m.reply_crc = le32(jhr, h + 20);
        m.reply_to = le32(jhr, h + 24);
        m.reply_1st = le32(jhr, h + 28);
        m.reply_next = le32(jhr, h + 32);
        m.date_written = le32(jhr, h + 36);
        m.date_received = le32(jhr, h + 40);
        m.date_processed = le32(jhr, h + 44);
        m.message_number = le32(jhr, h + 48);
        m.attribute = le32(jhr, h + 52);
        m.attribute2 = le32(jhr, h + 56);
        m.txt_offset = le32(jhr, h + 60);
        m.txt_len = le32(jhr, h + 64);
        m.password_crc = le32(jhr, h + 68);
        m.cost = le32(jhr, h + 72);
        if (m.revision != 1) problem(at + "revision " + std::to_string(m.revision));
        if (m.message_number != m.number) problem(at + "message number " + std::to_string(m.message_number));
        const std::size_t end = h + 76 + m.subfield_len;
        if (end > jhr.size()) {
            problem(at + "subfields past the end");
            continue;
        }
        // Each subfield has an 8-byte head (16-bit id, 16-bit HiID, 32-bit length) followed by its
        // data.
        for (std::size_t p = h + 76; p < end;) {
            if (end - p < 8) {
                problem(at + "short subfield head");
                break;
            }
            Sub s{le16(jhr, p), std::string()};
            const std::uint16_t hi = le16(jhr, p + 2);
            const std::uint32_t len = le32(jhr, p + 4);
            if (hi != 0) problem(at + "HiID " + std::to_string(hi));
            // Compared against the bytes left rather than p + 8 + len, to avoid overflow; e.g.
            // with 20 bytes left, a length of 13 exceeds the 12 after the head.
            if (len > end - p - 8) {
                problem(at + "subfield past SubfieldLen");
                break;
            }
            s.data = jhr.substr(p + 8, len);
            m.subs.push_back(std::move(s));
            p += 8 + len;
        }
        // A zero-length body accepts any offset; otherwise offset plus length, summed in 64 bits,
        // must fit in .jdt.
        if (m.txt_len != 0 && static_cast<std::uint64_t>(m.txt_offset) + m.txt_len > jdt.size()) {
            problem(at + "body past the end");
            continue;
        }
        m.body = m.txt_len ? jdt.substr(m.txt_offset, m.txt_len) : std::string();
        if (m.body.find('\0') != std::string::npos) problem(at + "NUL in body");
        // The index CRC must be the CRC of the first receiver subfield (id 3), or 0xFFFFFFFF when
        // there is none; MSGID (id 4) and REPLY (id 5) follow the same rule.
        const bool has_receiver = m.count(3) > 0;
        if (m.user_crc != (has_receiver ? crc(m.sub(3)) : 0xFFFFFFFFu)) problem(at + "index CRC");
        if (m.msgid_crc != (m.count(4) ? crc(m.sub(4)) : 0xFFFFFFFFu)) problem(at + "MSGID CRC");
        if (m.reply_crc != (m.count(5) ? crc(m.sub(5)) : 0xFFFFFFFFu)) problem(at + "REPLY CRC");
        // Bit 31 of the attribute marks a deleted header, the bit build_base sets for deleted
        // messages; every other record read counts as live.
        if ((m.attribute & 0x80000000u) == 0) ++active;
        // A zero-length body is neither checked nor moves next_txt, so its offset may be anything.
        if (packed) {
            if (h != next_hdr) problem(at + "header not packed");
            if (m.txt_len != 0 && m.txt_offset != next_txt) problem(at + "body not packed");
            next_hdr = end;
            next_txt = m.txt_len ? m.txt_offset + m.txt_len : next_txt;
        }
        base.msgs.push_back(std::move(m));
    }
    if (active != base.active_msgs)
        problem("ActiveMsgs " + std::to_string(base.active_msgs) + ", live " + std::to_string(active));
    // In a packed base each file must end exactly where its last record read ends.
    if (packed && next_hdr != jhr.size()) problem("header file ends at " + std::to_string(jhr.size()));
    if (packed && next_txt != jdt.size()) problem("text file ends at " + std::to_string(jdt.size()));
    return base;
}

void build_base(const std::string& stem, std::uint32_t base_msg_num, std::uint32_t mod_counter,
                std::uint32_t password_crc, std::string_view reserved,
                const std::vector<BuildMsg>& msgs) {
    std::string jhr, jdt, jdx;
    std::uint32_t active = 0;
    for (const BuildMsg& m : msgs) active += m.deleted ? 0 : 1;
    jhr.append("JAM\0", 4);
    // A fixed value instead of the clock, so the same arguments always give the same bytes.
    put32(jhr, 0x5F5E1000);  // DateCreated
    put32(jhr, mod_counter);
    put32(jhr, active);
    put32(jhr, password_crc);
    put32(jhr, base_msg_num);
    // reserved lands at offset 24; resize pads with zeros to 1024, or cuts reserved if it is
    // longer than 1000 bytes.
    jhr += reserved;
    jhr.resize(1024, '\0');
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        const BuildMsg& m = msgs[i];
        std::string subs, receiver, msgid, reply;
        bool has_receiver = false, has_msgid = false, has_reply = false;
        // Subfields are serialised first so their total length can go in the header; the first
        // subfield of ids 3, 4 and 5 is kept for the CRCs, matching Msg::sub, which also picks the
        // first.
        for (const Sub& s : m.subs) {
            put16(subs, s.id);
            put16(subs, 0);
            put32(subs, static_cast<std::uint32_t>(s.data.size()));
            subs += s.data;
            if (s.id == 3 && !has_receiver) has_receiver = true, receiver = s.data;
            if (s.id == 4 && !has_msgid) has_msgid = true, msgid = s.data;
            if (s.id == 5 && !has_reply) has_reply = true, reply = s.data;
        }
        // Taken before the header is appended; this is the offset the index record points at.
        const auto hdr_at = static_cast<std::uint32_t>(jhr.size());
        jhr.append("JAM\0", 4);
        put16(jhr, 1);
        put16(jhr, 0);
        put32(jhr, static_cast<std::uint32_t>(subs.size()));
        put32(jhr, m.times_read);
        put32(jhr, has_msgid ? crc(msgid) : 0xFFFFFFFFu);
        put32(jhr, has_reply ? crc(reply) : 0xFFFFFFFFu);
        put32(jhr, m.reply_to);
        put32(jhr, m.reply_1st);
        put32(jhr, m.reply_next);
        put32(jhr, m.date_written);
        put32(jhr, 0);  // DateReceived
        put32(jhr, m.date_processed);
        put32(jhr, base_msg_num + static_cast<std::uint32_t>(i));
        put32(jhr, m.attribute | (m.deleted ? 0x80000000u : 0));
        put32(jhr, 0);  // Attribute2
        // The body offset is the current length of .jdt, so bodies lie back to back; an empty body
        // gets the current end with length 0.
        put32(jhr, static_cast<std::uint32_t>(jdt.size()));
        put32(jhr, static_cast<std::uint32_t>(m.body.size()));
        put32(jhr, 0xFFFFFFFFu);  // PasswordCRC
        put32(jhr, m.cost);
        jhr += subs;
        jdt += m.body;
        // A deleted message keeps its header and body in the files, but both index words become
        // 0xFFFFFFFF, which read_base skips.
        put32(jdx, m.deleted ? 0xFFFFFFFFu : has_receiver ? crc(receiver) : 0xFFFFFFFFu);
        put32(jdx, m.deleted ? 0xFFFFFFFFu : hdr_at);
    }
    write_file(stem + ".jhr", jhr);
    write_file(stem + ".jdt", jdt);
    write_file(stem + ".jdx", jdx);
    write_file(stem + ".jlr", "");
}

}  // namespace quilt::testing::jamcheck
