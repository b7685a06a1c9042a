#pragma once
// A JAM reader and a JAM base builder of the tests' own, written from the
// format description alone and sharing no code with the back end: the reader
// decodes every field at its offset and lists whatever does not add up; the
// builder lays out a base byte by byte the way other JAM programs write one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quilt::testing::jamcheck {

// CRC-32 as JAM uses it (letters A-Z folded to a-z, no final inversion),
// computed with a table here.
std::uint32_t crc(std::string_view s);

std::uint32_t le32(std::string_view bytes, std::size_t at);
std::uint16_t le16(std::string_view bytes, std::size_t at);
void put32(std::string& out, std::uint32_t v);
void put16(std::string& out, std::uint16_t v);

struct Sub {
    std::uint16_t id = 0;
    std::string data;
};

struct Msg {
    std::uint32_t number = 0;  // BaseMsgNum + index position
    std::uint32_t user_crc = 0, hdr_offset = 0;
    // Fixed header fields, in their order on disk.
    std::uint16_t revision = 0, reserved = 0;
    std::uint32_t subfield_len = 0, times_read = 0, msgid_crc = 0, reply_crc = 0;
    std::uint32_t reply_to = 0, reply_1st = 0, reply_next = 0;
    std::uint32_t date_written = 0, date_received = 0, date_processed = 0;
    std::uint32_t message_number = 0, attribute = 0, attribute2 = 0;
    std::uint32_t txt_offset = 0, txt_len = 0, password_crc = 0, cost = 0;
    std::vector<Sub> subs;
    std::string body;

    // The data of the first subfield of kind `id`, "" when there is none.
    std::string sub(std::uint16_t id) const;
    std::size_t count(std::uint16_t id) const;
};

struct Base {
    std::uint32_t date_created = 0, mod_counter = 0, active_msgs = 0, password_crc = 0;
    std::uint32_t base_msg_num = 0;
    std::uint32_t index_records = 0;
    std::vector<Msg> msgs;             // every live index record, in index order
    std::vector<std::string> problems; // empty for a consistent base
};

// Reads the base at `stem` (lower-case extensions). With `packed`, the base
// must also be laid out as a writer that only appends lays it out: headers
// back to back from offset 1024 and bodies back to back from 0, each file
// ending where its last record ends.
Base read_base(const std::string& stem, bool packed);

// A message for the builder.
struct BuildMsg {
    std::uint32_t attribute = 0x02000005;  // local, private, netmail
    std::uint32_t date_written = 0, date_processed = 0;
    std::uint32_t reply_to = 0, reply_1st = 0, reply_next = 0;
    std::uint32_t times_read = 0, cost = 0;
    std::vector<Sub> subs;
    std::string body;
    bool deleted = false;  // index record emptied, header marked deleted
};

// Writes <stem>.jhr/.jdt/.jdx/.jlr for the messages: base header with the
// given counters and `reserved` bytes at offset 24 (a private highwater mark,
// as some tossers keep), headers back to back, bodies back to back.
void build_base(const std::string& stem, std::uint32_t base_msg_num, std::uint32_t mod_counter,
                std::uint32_t password_crc, std::string_view reserved,
                const std::vector<BuildMsg>& msgs);

}  // namespace quilt::testing::jamcheck
