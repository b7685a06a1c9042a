// Ezycom records on disk, the addressee CRC and the DOS date stamps.
#include <array>

#include "msgbase/ezycom/ezycom.h"
#include "util/binio.h"
#include "util/dosdate.h"
#include "util/strutil.h"

namespace quilt {

namespace {

constexpr std::size_t k_to_cap = 35;
constexpr std::size_t k_from_cap = 35;
constexpr std::size_t k_subj_cap = 72;

static_assert(2 + 2 + 4 + 4 + 8 + 8 + 2 + 1 + 1 + 1 + 4 + 4 + (1 + k_to_cap) + (1 + k_from_cap) +
                  (1 + k_subj_cap) == k_ezy_hdr_size,
              "header fields add up to the record size");
static_assert(4 + 2 + 2 == k_ezy_fast_size, "fast index fields add up to the record size");

void put_addr(std::uint8_t* p, const TMsgAddr& a) {
    binio::put16(p, a.ZONE);
    binio::put16(p + 2, a.NET);
    binio::put16(p + 4, a.NODE);
    binio::put16(p + 6, a.POINT);
}

TMsgAddr get_addr(const std::uint8_t* p) {
    TMsgAddr a;
    a.ZONE = binio::get16(p);
    a.NET = binio::get16(p + 2);
    a.NODE = binio::get16(p + 4);
    a.POINT = binio::get16(p + 6);
    return a;
}

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto k_crc32_table = make_crc32_table();

// The characters from position `pos` on, at most `len`; empty past the end.
std::string_view part(std::string_view s, std::size_t pos, std::size_t len) {
    return pos < s.size() ? s.substr(pos, len) : std::string_view();
}

}  // namespace

// Header record, 186 bytes, little-endian:
//   0  u16  REPLYTO     number of the message answered
//   2  u16  SEEALSO     number of the first answer
//   4  i32  TXTSTART    offset of the text in the text file
//   8  i32  TXTLEN      length of the text, closing NUL included
//  12  4 x u16 DESTADDR zone, net, node, point
//  20  4 x u16 ORIGADDR zone, net, node, point
//  28  u16  COST
//  30  u8   MSGATTR     k_ezy_ma_* bits
//  31  u8   NETATTR     k_ezy_na_* bits
//  32  u8   EXTRAATTR   bit 128: read
//  33  u32  DATE        DOS stamp, time word first (low)
//  37  u32  RCVDDATE    DOS stamp
//  41  u8 + 35 chars  MSGTO    length byte, characters, zero filler
//  77  u8 + 35 chars  MSGFROM
// 113  u8 + 72 chars  SUBJ
void encode_ezy_hdr(const TEzyMsgHdr& h, std::uint8_t* p) {
    binio::put16(p + 0, h.REPLYTO);
    binio::put16(p + 2, h.SEEALSO);
    binio::put32(p + 4, static_cast<std::uint32_t>(h.TXTSTART));
    binio::put32(p + 8, static_cast<std::uint32_t>(h.TXTLEN));
    put_addr(p + 12, h.DESTADDR);
    put_addr(p + 20, h.ORIGADDR);
    binio::put16(p + 28, h.COST);
    binio::put8(p + 30, h.MSGATTR);
    binio::put8(p + 31, h.NETATTR);
    binio::put8(p + 32, h.EXTRAATTR);
    binio::put32(p + 33, h.DATE);
    binio::put32(p + 37, h.RCVDDATE);
    binio::put_pstr(p + 41, k_to_cap, h.MSGTO);
    binio::put_pstr(p + 77, k_from_cap, h.MSGFROM);
    binio::put_pstr(p + 113, k_subj_cap, h.SUBJ);
}

TEzyMsgHdr decode_ezy_hdr(const std::uint8_t* p) {
    TEzyMsgHdr h;
    h.REPLYTO = binio::get16(p + 0);
    h.SEEALSO = binio::get16(p + 2);
    h.TXTSTART = static_cast<std::int32_t>(binio::get32(p + 4));
    h.TXTLEN = static_cast<std::int32_t>(binio::get32(p + 8));
    h.DESTADDR = get_addr(p + 12);
    h.ORIGADDR = get_addr(p + 20);
    h.COST = binio::get16(p + 28);
    h.MSGATTR = binio::get8(p + 30);
    h.NETATTR = binio::get8(p + 31);
    h.EXTRAATTR = binio::get8(p + 32);
    h.DATE = binio::get32(p + 33);
    h.RCVDDATE = binio::get32(p + 37);
    h.MSGTO = binio::get_pstr(p + 41, k_to_cap);
    h.MSGFROM = binio::get_pstr(p + 77, k_from_cap);
    h.SUBJ = binio::get_pstr(p + 113, k_subj_cap);
    return h;
}

// Fast index record, 8 bytes, little-endian:
//   0  u32  CRCTO   ezy_name_crc of the addressee
//   4  u16  AREA    area number
//   6  u16  MSGNUM  message number in the area (low 16 bits)
void encode_ezy_fast(const TEzyMsgFast& r, std::uint8_t* p) {
    binio::put32(p, r.CRCTO);
    binio::put16(p + 4, r.AREA);
    binio::put16(p + 6, r.MSGNUM);
}

TEzyMsgFast decode_ezy_fast(const std::uint8_t* p) {
    return TEzyMsgFast{binio::get32(p), binio::get16(p + 4), binio::get16(p + 6)};
}

std::uint32_t ezy_name_crc(std::string_view name) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char ch : name) {
        auto c = static_cast<std::uint8_t>(ch);
        if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
        crc = k_crc32_table[(crc ^ c) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

// The stamp is stored as the platform packs it: time word low, date word high.
std::uint32_t ezy_stamp(std::string_view date, std::string_view time) {
    unsigned year = number_or_zero(part(date, 6, 2));
    year += year > 79 ? 1900 : 2000;
    return pack_dos_date(year, number_or_zero(part(date, 0, 2)), number_or_zero(part(date, 3, 2)),
                         number_or_zero(part(time, 0, 2)), number_or_zero(part(time, 3, 2)), 0);
}

std::string ezy_stamp_date(std::uint32_t stamp) {
    const TDosDateTime dt = unpack_dos_date(stamp);
    return two_digits(dt.MONTH) + "-" + two_digits(dt.DAY) + "-" + two_digits(dt.YEAR);
}

std::string ezy_stamp_time(std::uint32_t stamp) {
    const TDosDateTime dt = unpack_dos_date(stamp);
    return two_digits(dt.HOUR) + ":" + two_digits(dt.MIN);
}

}  // namespace quilt
