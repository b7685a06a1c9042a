// Byte layouts of the Squish files, the index hash and the date forms of the
// message header. All numbers are little-endian.
#include "msgbase/squish/squish.h"
#include "util/binio.h"
#include "util/dosdate.h"

namespace quilt {

using namespace binio;

static_assert(k_sq_base_size == 132 + 124, "base header: fields then RSVD2");
static_assert(k_sq_frame_size == 26 + 2, "frame header: fields then RSVD");
static_assert(k_sq_msghdr_size == 218 + 20, "message header: fields then AZDATE");
static_assert(k_sq_idx_size == 3 * 4, "index record: three 32-bit fields");

// Base header, the first LEN bytes of the .sqd file:
//   0  u16 LEN          length of the header (256 as created)
//   2  u16 RSVD1
//   4  u32 NUMMSG       number of messages
//   8  u32 HIGHMSG      kept equal to NUMMSG
//  12  u32 SKIPMSG      oldest messages the limit never deletes
//  16  u32 HIGHWATER
//  20  u32 UID          number of the next message
//  24  80  BASE         path of the base, NUL-terminated
// 104  u32 BEGINFRAME   first message frame, 0 if none
// 108  u32 LASTFRAME    last message frame, 0 if none
// 112  u32 FIRSTFREE    first free frame, 0 if none
// 116  u32 LASTFREE     last free frame, 0 if none
// 120  u32 ENDFRAME     where the next appended frame starts
// 124  u32 MAXMSG       message limit, 0 = none
// 128  u16 KEEPDAYS
// 130  u16 SQHDRSIZE    size of a frame header (28)
// 132  124 RSVD2        kept as read
void encode_base(const TSqBaseHeader& h, std::uint8_t* p) {
    put16(p + 0, h.LEN);
    put16(p + 2, h.RSVD1);
    put32(p + 4, h.NUMMSG);
    put32(p + 8, h.HIGHMSG);
    put32(p + 12, h.SKIPMSG);
    put32(p + 16, h.HIGHWATER);
    put32(p + 20, h.UID);
    put_az(p + 24, 80, h.BASE);
    put32(p + 104, h.BEGINFRAME);
    put32(p + 108, h.LASTFRAME);
    put32(p + 112, h.FIRSTFREE);
    put32(p + 116, h.LASTFREE);
    put32(p + 120, h.ENDFRAME);
    put32(p + 124, h.MAXMSG);
    put16(p + 128, h.KEEPDAYS);
    put16(p + 130, h.SQHDRSIZE);
}

TSqBaseHeader decode_base(const std::uint8_t* p) {
    TSqBaseHeader h;
    h.LEN = get16(p + 0);
    h.RSVD1 = get16(p + 2);
    h.NUMMSG = get32(p + 4);
    h.HIGHMSG = get32(p + 8);
    h.SKIPMSG = get32(p + 12);
    h.HIGHWATER = get32(p + 16);
    h.UID = get32(p + 20);
    h.BASE = get_az(p + 24, 80);
    h.BEGINFRAME = get32(p + 104);
    h.LASTFRAME = get32(p + 108);
    h.FIRSTFREE = get32(p + 112);
    h.LASTFREE = get32(p + 116);
    h.ENDFRAME = get32(p + 120);
    h.MAXMSG = get32(p + 124);
    h.KEEPDAYS = get16(p + 128);
    h.SQHDRSIZE = get16(p + 130);
    return h;
}

// Frame header, 28 bytes at the start of every frame:
//   0  u32 ID             0xAFAE4453
//   4  u32 NEXTFRAME      next frame of the same chain, 0 at its end
//   8  u32 PREVFRAME      previous frame of the same chain, 0 at its start
//  12  u32 FRAMELENGTH    bytes available after the frame header
//  16  u32 MSGLENGTH      bytes used: message header, control info, text
//  20  u32 CONTROLLENGTH  control info after the message header
//  24  u16 FRAMETYPE      0 message, 1 free
//  26  u16 RSVD
void encode_frame(const TSqFrameHeader& f, std::uint8_t* p) {
    put32(p + 0, f.ID);
    put32(p + 4, f.NEXTFRAME);
    put32(p + 8, f.PREVFRAME);
    put32(p + 12, f.FRAMELENGTH);
    put32(p + 16, f.MSGLENGTH);
    put32(p + 20, f.CONTROLLENGTH);
    put16(p + 24, f.FRAMETYPE);
    put16(p + 26, f.RSVD);
}

TSqFrameHeader decode_frame(const std::uint8_t* p) {
    TSqFrameHeader f;
    f.ID = get32(p + 0);
    f.NEXTFRAME = get32(p + 4);
    f.PREVFRAME = get32(p + 8);
    f.FRAMELENGTH = get32(p + 12);
    f.MSGLENGTH = get32(p + 16);
    f.CONTROLLENGTH = get32(p + 20);
    f.FRAMETYPE = get16(p + 24);
    f.RSVD = get16(p + 26);
    return f;
}

namespace {

// An address: zone, net, node, point, 16 bits each.
void put_addr(std::uint8_t* p, const TSqAddr& a) {
    put16(p + 0, a.ZONE);
    put16(p + 2, a.NET);
    put16(p + 4, a.NODE);
    put16(p + 6, a.POINT);
}

TSqAddr get_addr(const std::uint8_t* p) {
    return TSqAddr{get16(p + 0), get16(p + 2), get16(p + 4), get16(p + 6)};
}

}  // namespace

// Message header, 238 bytes after the frame header:
//   0  u32 ATTR
//   4  36  MSGFROM      NUL-terminated
//  40  36  MSGTO        NUL-terminated
//  76  72  SUBJ         NUL-terminated
// 148  8   ORIG         zone, net, node, point
// 156  8   DEST
// 164  u32 DATEWRITTEN  DOS stamp, date word first
// 168  u32 DATEARRIVED  DOS stamp, date word first
// 172  u16 UTCOFFSET
// 174  u32 REPLYTO
// 178  40  REPLIES      ten u32
// 218  20  AZDATE       NUL-terminated
void encode_msghdr(const TSqMsgHeader& m, std::uint8_t* p) {
    put32(p + 0, m.ATTR);
    put_az(p + 4, 36, m.MSGFROM);
    put_az(p + 40, 36, m.MSGTO);
    put_az(p + 76, 72, m.SUBJ);
    put_addr(p + 148, m.ORIG);
    put_addr(p + 156, m.DEST);
    put32(p + 164, m.DATEWRITTEN);
    put32(p + 168, m.DATEARRIVED);
    put16(p + 172, m.UTCOFFSET);
    put32(p + 174, m.REPLYTO);
    for (std::size_t i = 0; i < m.REPLIES.size(); ++i) put32(p + 178 + 4 * i, m.REPLIES[i]);
    put_az(p + 218, 20, m.AZDATE);
}

TSqMsgHeader decode_msghdr(const std::uint8_t* p) {
    TSqMsgHeader m;
    m.ATTR = get32(p + 0);
    m.MSGFROM = get_az(p + 4, 36);
    m.MSGTO = get_az(p + 40, 36);
    m.SUBJ = get_az(p + 76, 72);
    m.ORIG = get_addr(p + 148);
    m.DEST = get_addr(p + 156);
    m.DATEWRITTEN = get32(p + 164);
    m.DATEARRIVED = get32(p + 168);
    m.UTCOFFSET = get16(p + 172);
    m.REPLYTO = get32(p + 174);
    for (std::size_t i = 0; i < m.REPLIES.size(); ++i) m.REPLIES[i] = get32(p + 178 + 4 * i);
    m.AZDATE = get_az(p + 218, 20);
    return m;
}

// Index record, 12 bytes per message in the .sqi file:
//   0  u32 OFS     offset of the message's frame
//   4  u32 UMSGID  the message's number
//   8  u32 HASH    SQHASHNAME of the addressee
void encode_idx(const TSqIndexRec& r, std::uint8_t* p) {
    put32(p + 0, r.OFS);
    put32(p + 4, r.UMSGID);
    put32(p + 8, r.HASH);
}

TSqIndexRec decode_idx(const std::uint8_t* p) {
    return TSqIndexRec{get32(p), get32(p + 4), get32(p + 8)};
}

std::uint32_t SQHASHNAME(std::string_view name) {
    std::uint32_t h = 0;
    for (char ch : name) {
        auto c = static_cast<std::uint8_t>(ch);
        if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
        h = (h << 4) + c;
        std::uint32_t g = h & 0xF0000000u;
        if (g != 0) h = h | (g >> 24) | g;
    }
    return h & 0x7FFFFFFFu;
}

std::uint32_t sq_stamp(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned min,
                       unsigned sec) {
    const std::uint32_t dos = pack_dos_date(year, month, day, hour, min, sec);
    return (dos >> 16) | (dos << 16);
}

namespace {

// The two digits at `at` as a number; 0 when they are not both digits.
unsigned digits_or_zero(std::string_view s, std::size_t at) {
    const int v = parse_two_digits(s, at);
    return v < 0 ? 0u : static_cast<unsigned>(v);
}

}  // namespace

std::string sq_azdate(std::string_view strdate, std::string_view strtime, std::uint32_t& stamp) {
    const unsigned yy = digits_or_zero(strdate, 6);
    const unsigned year = yy > 79 ? yy + 1900 : yy + 2000;
    const unsigned month = digits_or_zero(strdate, 0);
    const unsigned day = digits_or_zero(strdate, 3);
    stamp = sq_stamp(year, month, day, digits_or_zero(strtime, 0), digits_or_zero(strtime, 3), 0);

    std::string az = two_digits(day) + " " + month_abbrev(month) + " " + two_digits(year) + "  ";
    az += strtime.substr(0, 5);
    az += ":00";
    return az.substr(0, 19);
}

}  // namespace quilt
