// Byte layouts of the Hudson records, encoded and decoded field by field.
#include "msgbase/hudson/hudson.h"
#include "util/binio.h"

namespace quilt::hudson {

using namespace quilt::binio;

static_assert(6 + 2 * k_boards == k_info_size);
static_assert(27 + 6 + 9 + 36 + 36 + 73 == k_hdr_size);
static_assert(1 + k_block_chars == k_block_size);
static_assert(k_max_blocks * k_block_size == 16384);

// msginfo.bbs, 406 bytes:
//   0  u16  LOWMSG      lowest message number
//   2  u16  HIGHMSG     highest number given so far
//   4  u16  ACTIVE      messages in the base
//   6  u16[200] AREAACTIVE  messages in board 1..200
void encode_info(const THudsonMsgInfo& info, std::uint8_t* out) {
    put16(out + 0, info.LOWMSG);
    put16(out + 2, info.HIGHMSG);
    put16(out + 4, info.ACTIVE);
    for (std::size_t i = 0; i < k_boards; ++i) put16(out + 6 + 2 * i, info.AREAACTIVE[i]);
}

THudsonMsgInfo decode_info(const std::uint8_t* in) {
    THudsonMsgInfo info;
    info.LOWMSG = get16(in + 0);
    info.HIGHMSG = get16(in + 2);
    info.ACTIVE = get16(in + 4);
    for (std::size_t i = 0; i < k_boards; ++i) info.AREAACTIVE[i] = get16(in + 6 + 2 * i);
    return info;
}

// msghdr.bbs record, 187 bytes:
//   0  u16  MSGNUM      8  u16  STARTREC    16  i16  ORIGNET    22  u16  COST
//   2  u16  REPLYTO    10  u16  NUMRECS     18  i16  ORIGNODE   24  u8   MSGATTR
//   4  u16  SEEALSO    12  i16  DESTNET     20  u8   DESTZONE   25  u8   NETATTR
//   6  u16  EXTRA      14  i16  DESTNODE    21  u8   ORIGZONE   26  u8   AREA
//  27  pstr[5]  TIME (6 bytes)       33  pstr[8]  DATE (9 bytes)
//  42  pstr[35] MSGTO (36 bytes)     78  pstr[35] MSGFROM (36 bytes)
// 114  pstr[72] SUBJ (73 bytes)
// A pstr is a length byte followed by the characters, zero-filled.
void encode_hdr(const THudsonMsgHdr& h, std::uint8_t* out) {
    put16(out + 0, h.MSGNUM);
    put16(out + 2, h.REPLYTO);
    put16(out + 4, h.SEEALSO);
    put16(out + 6, h.EXTRA);
    put16(out + 8, h.STARTREC);
    put16(out + 10, h.NUMRECS);
    put16(out + 12, static_cast<std::uint16_t>(h.DESTNET));
    put16(out + 14, static_cast<std::uint16_t>(h.DESTNODE));
    put16(out + 16, static_cast<std::uint16_t>(h.ORIGNET));
    put16(out + 18, static_cast<std::uint16_t>(h.ORIGNODE));
    put8(out + 20, h.DESTZONE);
    put8(out + 21, h.ORIGZONE);
    put16(out + 22, h.COST);
    put8(out + 24, h.MSGATTR);
    put8(out + 25, h.NETATTR);
    put8(out + 26, h.AREA);
    put_pstr(out + 27, 5, h.TIME.view());
    put_pstr(out + 33, 8, h.DATE.view());
    put_pstr(out + 42, 35, h.MSGTO.view());
    put_pstr(out + 78, 35, h.MSGFROM.view());
    put_pstr(out + 114, 72, h.SUBJ.view());
}

THudsonMsgHdr decode_hdr(const std::uint8_t* in) {
    THudsonMsgHdr h;
    h.MSGNUM = get16(in + 0);
    h.REPLYTO = get16(in + 2);
    h.SEEALSO = get16(in + 4);
    h.EXTRA = get16(in + 6);
    h.STARTREC = get16(in + 8);
    h.NUMRECS = get16(in + 10);
    h.DESTNET = static_cast<std::int16_t>(get16(in + 12));
    h.DESTNODE = static_cast<std::int16_t>(get16(in + 14));
    h.ORIGNET = static_cast<std::int16_t>(get16(in + 16));
    h.ORIGNODE = static_cast<std::int16_t>(get16(in + 18));
    h.DESTZONE = get8(in + 20);
    h.ORIGZONE = get8(in + 21);
    h.COST = get16(in + 22);
    h.MSGATTR = get8(in + 24);
    h.NETATTR = get8(in + 25);
    h.AREA = get8(in + 26);
    h.TIME = get_pstr(in + 27, 5);
    h.DATE = get_pstr(in + 33, 8);
    h.MSGTO = get_pstr(in + 42, 35);
    h.MSGFROM = get_pstr(in + 78, 35);
    h.SUBJ = get_pstr(in + 114, 72);
    return h;
}

// msgidx.bbs record, 3 bytes: 0 u16 MSGNUM, 2 u8 board.
void encode_idx(const THudsonMsgIdx& idx, std::uint8_t* out) {
    put16(out + 0, idx.MSGNUM);
    put8(out + 2, idx.BOARD);
}

THudsonMsgIdx decode_idx(const std::uint8_t* in) {
    return {get16(in + 0), get8(in + 2)};
}

// msgtoidx.bbs record, 36 bytes: pstr[35], the header's MSGTO.
void encode_toidx(std::string_view to, std::uint8_t* out) {
    put_pstr(out, 35, to);
}

// netmail.bbs and echomail.bbs, no header and no trailer:
//   0  u16  header record number (0-based, in msghdr.bbs) of a message
//           waiting for export
//   2  u16  the next one ...
// kept in ascending order without duplicates.
std::vector<std::uint16_t> decode_export_list(const std::uint8_t* in, std::size_t size) {
    std::vector<std::uint16_t> out;
    out.reserve(size / 2);
    for (std::size_t at = 0; at + 2 <= size; at += 2) out.push_back(get16(in + at));
    return out;
}

std::vector<std::uint8_t> encode_export_list(const std::vector<std::uint16_t>& entries) {
    std::vector<std::uint8_t> out(entries.size() * 2);
    for (std::size_t i = 0; i < entries.size(); ++i) put16(out.data() + 2 * i, entries[i]);
    return out;
}

}  // namespace quilt::hudson
