// JAM records and translations on their own: the CRC, the date and time-zone
// texts, subfield decoding of damaged headers, and how the control lines of
// a netmail become subfields and header bits.
#include <gtest/gtest.h>

#include <initializer_list>

#include "support/jamcheck.h"
#include "msgbase/jam/jam.h"

namespace quilt {
namespace {

using namespace jam;
namespace jc = testing::jamcheck;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

std::vector<TJamSubfield> decode(const std::string& raw, bool& whole) {
    std::vector<TJamSubfield> out;
    whole = decode_subfields(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(), out);
    return out;
}

// Each text is checked against both the back end's jam_crc32 and the test reader's own crc, so the
// two must agree on every case. Only ASCII letters are folded: "sysop", "Sysop" and "SYSOP" give
// one value. The empty text shows the result comes back without the final inversion.
TEST(JamFormat, CrcFoldsCaseAndSkipsTheFinalInversion) {
    struct Case {
        const char* text;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"", 0xFFFFFFFF},                  // nothing: the preset alone
        {"sysop", 0x754FADB6},             // the index CRC of an addressee
        {"Sysop", 0x754FADB6},             // ... in any case
        {"SYSOP", 0x754FADB6},
        {"123456789", 0x340BC6D9},         // the check string: ~0xCBF43926
        {"John Doe", 0x54FCCA8F},
        {"2:250/1 65920080", 0x3E5C0C92},  // a MSGID value
    };
    for (const Case& c : cases) {
        // Streaming c.text names the failing case, because a bare CRC mismatch would not say which
        // text produced it.
        EXPECT_EQ(jam_crc32(c.text), c.crc) << c.text;
        EXPECT_EQ(jc::crc(c.text), c.crc) << "test reader: " << c.text;
    }
    // Bytes above 0x7F are not folded.
    EXPECT_NE(jam_crc32("\xC4"), jam_crc32("\xE4"));
}

// tzutc_text takes seconds east of UTC and writes hours and minutes with no separator. A minus
// sign marks western zones, and eastern zones get no sign. Worked: 19800 s is 5.5 h, giving
// "0530"; -12600 s is -3.5 h, giving "-0330".
TEST(JamFormat, TimeZoneTextHasNoPlusSign) {
    EXPECT_EQ(tzutc_text(3600), "0100");
    EXPECT_EQ(tzutc_text(-18000), "-0500");
    EXPECT_EQ(tzutc_text(19800), "0530");   // UTC+5:30
    EXPECT_EQ(tzutc_text(-12600), "-0330"); // UTC-3:30
    EXPECT_EQ(tzutc_text(0), "0000");
}

// jam_date_of reads MM-DD-YY and HH:MM and counts the wall-clock time in seconds as if it were
// UTC, so no zone offset is applied. Two-digit years 80-99 are 19xx and 00-79 are 20xx. Worked:
// 2000-01-01 00:00 is 946684800, so 12-31-99 23:59 is 60 less, 946684740. Adding the 59 days of
// January and February 28th plus 12.5 h gives 951827400. Month 13, hour 24 or empty texts give
// nullopt. date_text_of and time_text_of turn the value back into the two texts.
TEST(JamFormat, DatesAreTheLocalWallClockInSeconds) {
    EXPECT_EQ(jam_date_of("01-01-24", "00:00"), 0x65920080u);
    EXPECT_EQ(jam_date_of("12-31-99", "23:59"), 946684740u);  // 1999: years 80-99
    EXPECT_EQ(jam_date_of("02-29-00", "12:30"), 951827400u);  // 2000: years 00-79
    EXPECT_EQ(jam_date_of("13-01-24", "00:00"), std::nullopt);
    EXPECT_EQ(jam_date_of("01-01-24", "24:00"), std::nullopt);
    EXPECT_EQ(jam_date_of("", ""), std::nullopt);
    EXPECT_EQ(date_text_of(951827400u), "02-29-00");
    EXPECT_EQ(time_text_of(951827400u), "12:30");
}

// Each subfield head is 8 bytes: LoID and HiID of 2 bytes each, then a 4-byte DatLen. Every
// damaged case follows one good subfield with a bad one. The decoder must keep the good one,
// report whole as false and read nothing past the bad head. This covers a length beyond the
// buffer, a head cut short and a length close to 2^32.
TEST(JamFormat, SubfieldDecodingStopsAtTheFirstBadSubfield) {
    const std::string good = bytes({0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}) + "Al";
    struct Case {
        const char* what;
        std::string raw;
        bool whole;
        std::size_t kept;
    };
    const Case cases[] = {
        {"two good subfields", good + good, true, 2},
        {"empty", "", true, 0},
        {"length past the end", good + bytes({0x03, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00}) + "Bob",
         false, 1},
        {"64 KiB or longer", good + bytes({0x03, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00}), false, 1},
        {"head cut short", good + bytes({0x03, 0x00, 0x00}), false, 1},
        {"length near 4 GiB", good + bytes({0x03, 0x00, 0x00, 0x00, 0xf8, 0xff, 0xff, 0xff}), false, 1},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE attaches the case name to every failure inside this iteration of the loop.
        SCOPED_TRACE(c.what);
        bool whole = false;
        const auto list = decode(c.raw, whole);
        EXPECT_EQ(whole, c.whole);
        // ASSERT stops the case before list[0] is read from a list that is too short.
        ASSERT_EQ(list.size(), c.kept);
        if (c.kept > 0) {
            EXPECT_EQ(list[0].data, "Al");
        }
    }
}

// pairs keeps only lo_id and data of each subfield and drops hi_id, so an expected list can be
// compared in order with one EXPECT_EQ.
std::vector<std::pair<std::uint16_t, std::string>> pairs(const TJamComposed& c) {
    std::vector<std::pair<std::uint16_t, std::string>> out;
    for (const auto& sf : c.subfields) out.emplace_back(sf.lo_id, sf.data);
    return out;
}

// Gives both addresses a point (2:240/5.1 and 1:105/7.3) and fixes the zone text at "0100". Tests
// then replace the text or single fields.
TJamDraft receipt_draft() {
    TJamDraft d;
    d.from = "Quillet/2 0.9beta6";
    d.to = "Coordinator";
    d.subject = "NET123.UPD received: No errors";
    d.orig = TMsgAddr{2, 240, 5, 1, {}};
    d.dest = TMsgAddr{1, 105, 7, 3, {}};
    d.tzutc = "0100";
    return d;
}

// The order is the three names, origin, destination, MSGID, PID, the draft's TZUTC, then unknown
// kludges in text order. INTL, FMPT and TOPT are used up in building the two addresses and get no
// subfield. The Via line comes after the text yet still becomes a kludge subfield and leaves the
// body. With no REPLY line, reply_crc stays at 0xFFFFFFFF.
TEST(JamFormat, ControlLinesBecomeSubfieldsAndLeaveTheBody) {
    TJamDraft d = receipt_draft();
    d.text =
        "\x01" "FMPT 1\r"
        "\x01TOPT 3\r"
        "\x01INTL 1:105/7 2:240/5\r"
        "\x01MSGID: 2:240/5.1 0000001a\r"
        "\x01PID: Quillet/2 0.9beta6\r"
        "\x01" "CHRS: CP437 2\r"
        "Your update was received.\r"
        "\r"
        "\x01Via 2:240/5 @20240101.000000\r"
        "--- Quillet/2 0.9beta6\r";
    const TJamComposed c = compose_message(d);
    const std::vector<std::pair<std::uint16_t, std::string>> expected = {
        {k_sf_sendername, "Quillet/2 0.9beta6"},
        {k_sf_receivername, "Coordinator"},
        {k_sf_subject, "NET123.UPD received: No errors"},
        {k_sf_oaddress, "2:240/5.1"},  // INTL and FMPT
        {k_sf_daddress, "1:105/7.3"},  // INTL and TOPT
        {k_sf_msgid, "2:240/5.1 0000001a"},
        {k_sf_pid, "Quillet/2 0.9beta6"},
        {k_sf_tzutcinfo, "0100"},
        {k_sf_ftskludge, "CHRS: CP437 2"},
        {k_sf_ftskludge, "Via 2:240/5 @20240101.000000"},
    };
    EXPECT_EQ(pairs(c), expected);
    EXPECT_EQ(c.body, "Your update was received.\r\r--- Quillet/2 0.9beta6\r");
    EXPECT_EQ(c.msgid_crc, jc::crc("2:240/5.1 0000001a"));
    EXPECT_EQ(c.reply_crc, 0xFFFFFFFFu);
    EXPECT_EQ(c.flag_bits, 0u);
}

// INTL names the destination first, then the origin. Here it supplies zone 1 for 1:105/7 and zone
// 2 for 2:240/5. No point is written because both points are 0.
TEST(JamFormat, IntlLinesGiveTheAddressesTheirZones) {
    // The header holds the nodes without zones; the INTL line has them.
    TJamDraft d = receipt_draft();
    d.orig = TMsgAddr{0, 240, 5, 0, {}};
    d.dest = TMsgAddr{0, 105, 7, 0, {}};
    d.text = "\x01INTL 1:105/7 2:240/5\r";
    const TJamComposed c = compose_message(d);
    // Indices 3 and 4 are the address slots that follow sender, receiver and subject.
    EXPECT_EQ(pairs(c)[3], std::make_pair(k_sf_oaddress, std::string("2:240/5")));
    EXPECT_EQ(pairs(c)[4], std::make_pair(k_sf_daddress, std::string("1:105/7")));
    // A line that is no address pair is kept, not lost.
    d.text = "\x01INTL nonsense\r\x01" "FMPT x\r";
    const auto kept = pairs(compose_message(d));
    // Eight subfields are three names, two addresses, the draft's TZUTC and the two rejected
    // lines. No MSGID or PID is added because the text has neither.
    ASSERT_EQ(kept.size(), 8u);
    EXPECT_EQ(kept[6], std::make_pair(k_sf_ftskludge, std::string("INTL nonsense")));
    EXPECT_EQ(kept[7], std::make_pair(k_sf_ftskludge, std::string("FMPT x")));
}

// DIR, IMM, KFS and CFM set attribute bits, and DIR, IMM and CFM leave the FLAGS text. HUB and XMA
// have no bit and stay. The text's own TZUTC "+0200" replaces the draft's "0100" and loses its
// plus sign. That leaves eight subfields: names, addresses, REPLY at 5, TZUTC at 6 and FLAGS at 7.
TEST(JamFormat, FlagsWithABitSetItAndTheRestStayInFlags) {
    TJamDraft d = receipt_draft();
    d.text = "\x01" "FLAGS DIR IMM HUB KFS CFM XMA\r\x01REPLY: 1:105/7 12345678\r\x01TZUTC: +0200\r";
    const TJamComposed c = compose_message(d);
    EXPECT_EQ(c.flag_bits, k_attr_direct | k_attr_immediate | k_attr_killfile | k_attr_confirmreq);
    const auto p = pairs(c);
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p[5], std::make_pair(k_sf_replyid, std::string("1:105/7 12345678")));
    EXPECT_EQ(p[6], std::make_pair(k_sf_tzutcinfo, std::string("0200")));  // the line's own, no plus
    // KFS stays beside its bit: tossers take the flow-file directive from it.
    EXPECT_EQ(p[7], std::make_pair(k_sf_flags, std::string("HUB KFS XMA")));
    EXPECT_EQ(c.reply_crc, jc::crc("1:105/7 12345678"));
    // Only tokens with a bit: no FLAGS subfield at all.
    d.text = "\x01" "FLAGS CRA\r";
    const TJamComposed only_bits = compose_message(d);
    EXPECT_EQ(only_bits.flag_bits, k_attr_crash);
    for (const auto& sf : only_bits.subfields) EXPECT_NE(sf.lo_id, k_sf_flags);
}

// The explicit length 15 keeps the embedded NUL in the string. "\r\n" becomes one CR. The NUL is
// dropped, which joins "two" and "x". The unterminated "last" gains a CR. Empty text stays empty
// rather than becoming a lone CR.
TEST(JamFormat, BodyEndsEveryLineWithCrAndHoldsNoNulOrLf) {
    TJamDraft d = receipt_draft();
    d.text = std::string("one\r\ntwo\0x\rlast", 15);
    EXPECT_EQ(compose_message(d).body, "one\rtwox\rlast\r");
    d.text = "";
    EXPECT_EQ(compose_message(d).body, "");
}

// In echomail, SEEN-BY (which has no ^A) and ^APATH become the last two subfields and leave the
// body. The PATH line leaves the body in netmail as well.
TEST(JamFormat, EchomailSeenByAndPathGetTheirSubfields) {
    TJamDraft d = receipt_draft();
    d.echomail = true;
    d.text = "Hello\rSEEN-BY: 250/1 2\r\x01PATH: 250/1\r";
    const auto p = pairs(compose_message(d));
    EXPECT_EQ(p[p.size() - 2], std::make_pair(k_sf_seenby2d, std::string("250/1 2")));
    EXPECT_EQ(p[p.size() - 1], std::make_pair(k_sf_path2d, std::string("250/1")));
    EXPECT_EQ(compose_message(d).body, "Hello\r");
    // In netmail a SEEN-BY line is text like any other.
    d.echomail = false;
    EXPECT_EQ(compose_message(d).body, "Hello\rSEEN-BY: 250/1 2\r");
}

// INTL is rebuilt with the destination before the origin. FMPT comes from the origin's point, and
// no TOPT is written because the destination has none. The other control lines follow in list
// order and TZUTC is kept as stored. SEEN-BY and PATH go to tail instead, since they belong after
// the body. The enclosed-file subfield produces nothing.
TEST(JamFormat, ControlLinesAreRebuiltFromSubfields) {
    const std::vector<TJamSubfield> list = {
        {k_sf_oaddress, 0, "2:240/5.1"},     {k_sf_daddress, 0, "1:105/7"},
        {k_sf_msgid, 0, "2:240/5.1 1"},      {k_sf_replyid, 0, "1:105/7 2"},
        {k_sf_pid, 0, "X"},                  {k_sf_flags, 0, "HUB"},
        {k_sf_tzutcinfo, 0, "-0500"},        {k_sf_ftskludge, 0, "CHRS: LATIN-1 2"},
        {k_sf_seenby2d, 0, "240/5"},         {k_sf_path2d, 0, "240/5"},
        {k_sf_enclosedfile, 0, "/x"},        // no control line for it
    };
    std::string tail;
    EXPECT_EQ(control_lines_of(list, true, &tail),
              "\x01INTL 1:105/7 2:240/5\r"
              "\x01" "FMPT 1\r"
              "\x01MSGID: 2:240/5.1 1\r"
              "\x01REPLY: 1:105/7 2\r"
              "\x01PID: X\r"
              "\x01" "FLAGS HUB\r"
              "\x01TZUTC: -0500\r"
              "\x01" "CHRS: LATIN-1 2\r");
    EXPECT_EQ(tail, "SEEN-BY: 240/5\r\x01PATH: 240/5\r");
    // rfind(x, 0) == 0 is a starts-with test. Without netmail, the output starts with FMPT because
    // no INTL line is written.
    EXPECT_EQ(control_lines_of(list, false).rfind("\x01" "FMPT 1\r", 0), 0u);  // no INTL outside netmail
}

}  // namespace
}  // namespace quilt
