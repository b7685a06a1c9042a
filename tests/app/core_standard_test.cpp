// The line check under the current nodelist standard: field forms, the flag
// table with its payloads, ALLOWFLAGS under both rule sets, long lines, and
// the checks that span an update (duplicate numbers, the part's own entry).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/linecheck.h"

namespace quilt {
namespace {

using Finding = std::pair<std::uint8_t, std::string>;
using Findings = std::vector<Finding>;

std::string show(const Findings& f) {
    std::ostringstream os;
    for (const auto& [code, text] : f)
        os << "0x" << std::hex << int(code) << " \"" << text << "\" ";
    return os.str();
}

Findings check(std::string_view line, const TLineRules& rules) {
    Findings found;
    check_line(line, rules, [&](std::uint8_t code, std::string_view errstr) {
        found.emplace_back(code, std::string(errstr));
    });
    return found;
}

TLineRules standard_rules() {
    TLineRules rules;
    rules.standard = STD_FTS5000;
    return rules;
}

struct LineCase {
    std::string line;
    Findings expected;
};

// A node line carrying one flag, or several separated by commas.
std::string with_flags(std::string_view flags) {
    return ",1,Sys,Town,Op,1-2-3,9600," + std::string(flags);
}

void expect_lines(const std::vector<LineCase>& cases, const TLineRules& rules) {
    for (const auto& c : cases) {
        const Findings got = check(c.line, rules);
        EXPECT_EQ(got, c.expected) << "line: " << c.line << "\n got: " << show(got)
                                   << "\n expected: " << show(c.expected);
    }
}

TEST(StandardLine, Fields) {
    const std::vector<LineCase> cases = {
        // --- number: 1 to 32767, decimal digits only ---
        {",32767,Sys,Town,Op,1-2-3,9600", {}},
        {",007,Sys,Town,Op,1-2-3,9600", {}},                   // leading zeros read as 7
        {",0,Sys,Town,Op,1-2-3,9600", {{3, "0"}}},             // node 0 is the entry itself
        {",32768,Sys,Town,Op,1-2-3,9600", {{3, "32768"}}},
        {",65537,Sys,Town,Op,1-2-3,9600", {{3, "65537"}}},     // would wrap to 1 in 16 bits
        {",99999999999,Sys,Town,Op,1-2-3,9600", {{3, "99999999999"}}},
        {",$1F,Sys,Town,Op,1-2-3,9600", {{3, "$1F"}}},         // no hexadecimal
        {", 12 ,Sys,Town,Op,1-2-3,9600", {{3, " 12 "}}},       // no blanks
        {",-5,Sys,Town,Op,1-2-3,9600", {{3, "-5"}}},
        {",,Sys,Town,Op,1-2-3,9600", {{2, ""}}},
        // --- phone: digits and dashes in two parts or more, or -Unpublished- ---
        {",1,Sys,Town,Op,49-30-1234567,9600", {}},
        {",1,Sys,Town,Op,000-192-0-2-1,9600", {}},             // an IPv4 address in the phone field
        {",1,Sys,Town,Op,-Unpublished-,9600", {}},             // with any keyword
        {"Hub,1,Sys,Town,Op,-Unpublished-,9600", {}},
        {"Pvt,1,Sys,Town,Op,-Unpublished-,9600", {}},
        {"Pvt,1,Sys,Town,Op,1-2-3,9600", {}},
        {"Pvt,1,Sys,Town,Op,,9600", {{4, ""}}},                // a private node is checked too
        {"Pvt,1,Sys,Town,Op,Unpublished,9600", {{5, "Unpublished"}}},  // quoted as written
        {",1,Sys,Town,Op,-UNPUBLISHED-,9600", {{5, "-UNPUBLISHED-"}}},  // exactly as written there
        {",1,Sys,Town,Op,123,9600", {{5, "123"}}},             // one part only
        {",1,Sys,Town,Op,1--2,9600", {{5, "1--2"}}},           // an empty part
        {",1,Sys,Town,Op,-1-2,9600", {{5, "-1-2"}}},
        {",1,Sys,Town,Op,1-2-,9600", {{5, "1-2-"}}},
        {",1,Sys,Town,Op,1.2.3,9600", {{5, "1.2.3"}}},
        {",1,Sys,Town,Op,+49-30-1,9600", {{5, "+49-30-1"}}},
        {",1,Sys,Town,Op,xx-xx-xxxxxxx,9600", {{5, "xx-xx-xxxxxxx"}}},
        // around sixteen characters, where the check changes its way
        {",1,Sys,Town,Op,1-2,9600", {}},
        {",1,Sys,Town,Op,49-301-234567890,9600", {}},            // 16 characters
        {",1,Sys,Town,Op,49-301-2345678901,9600", {}},           // 17
        {",1,Sys,Town,Op,49-301-234567890-,9600", {{5, "49-301-234567890-"}}},
        {",1,Sys,Town,Op,49-301-23456789-,9600", {{5, "49-301-23456789-"}}},
        {",1,Sys,Town,Op,4930123456789012,9600", {{5, "4930123456789012"}}},
        {",1,Sys,Town,Op,49-3012345678--9,9600", {{5, "49-3012345678--9"}}},
        {",1,Sys,Town,Op,49-301-2345/7890,9600", {{5, "49-301-2345/7890"}}},
        {",1,Sys,Town,Op,-,9600", {{5, "-"}}},
        {",1,Sys,Town,Op,9:-0,9600", {{5, "9:-0"}}},            // ':' is the byte after '9'
        // --- speed: the ten of the standard ---
        {",1,Sys,Town,Op,1-2-3,300", {}},
        {",1,Sys,Town,Op,1-2-3,4800", {}},
        {",1,Sys,Town,Op,1-2-3,14400", {}},
        {",1,Sys,Town,Op,1-2-3,16800", {}},
        {",1,Sys,Town,Op,1-2-3,19200", {}},
        {",1,Sys,Town,Op,1-2-3,28800", {}},
        {",1,Sys,Town,Op,1-2-3,33600", {}},
        {",1,Sys,Town,Op,1-2-3,600", {{7, "600"}}},
        {",1,Sys,Town,Op,1-2-3,57600", {{7, "57600"}}},
        {",1,Sys,Town,Op,1-2-3,65836", {{7, "65836"}}},        // would wrap to 300
        {",1,Sys,Town,Op,1-2-3,$2580", {{7, "$2580"}}},        // 9600, but not in decimal
        {",1,Sys,Town,Op,1-2-3,", {{6, ""}}},
        // --- type keywords and the other lines as in the classic rules ---
        {"hub,100,Sys,Town,Op,1-2-3,9600,CM", {}},
        {"Hubb,100,Sys,Town,Op,1-2-3,9600,CM", {{1, "HUBB"}}},
        {"", {{0x85, ""}}},
        {"\x1a", {{0x86, ""}}},
        {";x text", {{0x84, "x"}}},
        {";S Comment", {}},
        // --- long lines: 157 characters pass, 158 get a warning, comments too ---
        {with_flags("U," + std::string(157 - with_flags("U,").size(), 'u')), {}},
        {with_flags("U," + std::string(158 - with_flags("U,").size(), 'u')), {{0x87, ""}}},
        {";S" + std::string(156, 'c'), {{0x87, ""}}},
        {"Bad" + std::string(155, 'x'), {{1, "BAD" + std::string(155, 'X')}, {2, ""}, {0x81, ""},
                                         {0x82, ""}, {0x83, ""}, {4, ""}, {6, ""}, {0x87, ""}}},
        // --- every finding of a line, in field order ---
        {"Bad,0,,Town,Op,Unpublished,600,cm:1,,TAY,U,yy",
         {{1, "BAD"}, {3, "0"}, {0x81, ""}, {5, "Unpublished"}, {7, "600"}, {9, "cm:1"}, {8, ""},
          {9, "TAY"}}},
    };
    expect_lines(cases, standard_rules());
}

// Each flag on a node line, valid ones without a finding, invalid ones with
// the "Invalid flag" finding quoting the flag as written.
TEST(StandardLine, FlagForms) {
    struct FlagCase {
        const char* flag;
        bool valid;
    };
    const FlagCase cases[] = {
        // --- bare flags of each class, in any case ---
        {"CM", true}, {"cm", true}, {"ICM", true}, {"MN", true},
        {"V90C", true}, {"X2S", true}, {"Z19", true},
        {"V21", true}, {"V33", true}, {"MAX", true},    // withdrawn, still read
        {"MNP", true}, {"V42B", true}, {"XX", true}, {"GUUCP", true},
        {"V110L", true}, {"V120H", true}, {"X75", true}, {"ISDN", true},
        {"INO4", true}, {"PING", true},
        {"CM:1", false},         // a bare flag takes no payload
        {"GX", false},           // no gateway but GUUCP
        {"XYZ", false}, {"V34+", false}, {"FAX", false}, {"PVT", false},
        {"GUUCPX", false}, {"V110LONG", false}, {"V1", false}, {"IBNX", false},
        // --- mail period ---
        {"#02", true}, {"!23", true}, {"#00", true}, {"#02#09", true}, {"#02!09#18", true},
        {"#24", false}, {"!24", false}, {"#2", false}, {"#0a", false}, {"#02#", false},
        {"#02:1", false},
        // --- online time: letters A..X or a..x, the T of either case ---
        {"TuB", true}, {"TAX", true}, {"Tax", true}, {"tAB", true},
        {"TAY", false}, {"Tay", false}, {"TA", false}, {"TABC", false}, {"T1B", false},
        {"TA:B", false},
        // --- IP protocol flags: bare, address, port or address:port ---
        {"IBN", true}, {"ibn", true}, {"IFC", true}, {"IFT:21", true}, {"IVM", true},
        {"IBN:24554", true}, {"IBN:1", true}, {"IBN:65535", true},
        {"IBN:0", false}, {"IBN:65536", false}, {"IBN:99999999999", false},
        {"IBN:bbs.example.org", true}, {"IBN:bbs.example.org:24555", true},
        {"ITN:192.0.2.1", true}, {"ITN:192.0.2.1:2323", true}, {"IP:20forbeers.com", true},
        {"IBN:[::1]", true}, {"IBN:[::1]:24554", true}, {"IBN:[2001:db8::1]", true},
        {"ITN:[2001:db8:0:0:0:0:0:1]:23", true}, {"IBN:[::ffff:192.0.2.1]", true},
        {"IBN:[1:2:3:4:5:6:7:8]", true},
        {"IBN:[::1]:0", false}, {"IBN:[::1]:65536", false}, {"IBN:[::1", false},
        {"IBN:[1::2::3]", false}, {"IBN:[1:2:3:4:5:6:7]", false},
        {"IBN:[1:2:3:4:5:6:7:8:9]", false}, {"IBN:[1::2:3:4:5:6:7:8]", false},
        {"IBN:[12345::1]", false}, {"IBN:[g::1]", false}, {"IBN:[1:2:3:4:5:6:7:8]x", false},
        {"IBN:::1", false},                      // an IPv6 address needs its brackets
        {"IBN:bbs.example.org:0", false}, {"IBN:bbs.example.org:", false}, {"IBN::24554", false},
        {"IBN:", false}, {"IBN:bbs.example.org:24554:1", false},
        // --- INA: an address, required, no port ---
        {"INA:bbs.example.com", true}, {"ina:BBS.Example.COM", true}, {"INA:192.0.2.1", true},
        {"INA:[fe80::1]", true}, {"INA:xn--bcher-kva.example", true}, {"INA:a-b.c1.de", true},
        {"INA", false}, {"INA:", false}, {"INA:bbs.example.com:24554", false},
        {"INA:bad_host.example.org", false},     // an underscore is no host name character
        {"INA:localhost", false},                // one label only
        {"INA:256.1.1.1", false}, {"INA:1.2.3", false}, {"INA:1.2.3.4.", false},
        {"INA:1.2.3.4.5", false}, {"INA:01234.1.1.1", false},
        {"INA:-host.example.org", false}, {"INA:host-.example.org", false},
        {"INA:host..example.org", false}, {"INA:example.org.", false}, {"INA:example.123", false},
        {"INA:bbs.example.org/x", false},
        // --- e-mail flags ---
        {"IEM:sysop@example.org", true}, {"IEM:first.last+nl@mail.example.org", true},
        {"ITX", true}, {"ITX:sysop@example.org", true}, {"EMA", true}, {"EVY:a.b@c.de", true},
        {"IUC", true}, {"IMI", true}, {"ISE", true},
        {"IEM", false}, {"IEM:", false}, {"IEM:sysop", false}, {"IEM:sysop@localhost", false},
        {"IEM:@example.org", false}, {"IEM:a b@example.org", false}, {"IEM:a@b@example.org", false},
        {"IEM:.a@example.org", false}, {"IEM:a..b@example.org", false}, {"ITX:notanemail", false},
        {"IEM:sysop@example.org:1", false},
    };
    const TLineRules rules = standard_rules();
    for (const auto& c : cases) {
        const Findings expected = c.valid ? Findings{} : Findings{{9, c.flag}};
        const Findings got = check(with_flags(c.flag), rules);
        EXPECT_EQ(got, expected) << "flag: " << c.flag << "\n got: " << show(got);
    }
}

TEST(StandardLine, FlagListAndUserFlags) {
    const std::vector<LineCase> cases = {
        {with_flags("CM,,XA"), {{8, ""}}},
        {with_flags("CM,"), {}},                               // a final comma starts no flag
        {with_flags("INA,IBN,bogus"), {{9, "INA"}, {9, "bogus"}}},
        {with_flags("U,any thing,,INA"), {}},                  // nothing after U is checked
        {with_flags("u,xyz"), {}},
        {with_flags("UNEC,FAX,V34+"), {}},                     // the old form UXXX begins them too
        {with_flags("XYZ,U,XYZ"), {{9, "XYZ"}}},
        {"Zone,1337,tqwNet_ZC_WHQ,Ramsgate_UK,Christian_Sacks,-Unpublished-,9600,CM,ITN,"
         "INA:hub.uk.zt.erb.pw,IBN:24556,U,MY",
         {}},
    };
    expect_lines(cases, standard_rules());
}

TEST(StandardLine, ConfiguredSpeedsReplaceTheStandardOnes) {
    TLineRules rules = standard_rules();
    const std::uint16_t baud[] = {600, 9600};
    rules.baud = baud;
    expect_lines({{",1,Sys,Town,Op,1-2-3,600", {}},
                  {",1,Sys,Town,Op,1-2-3,9600", {}},
                  {",1,Sys,Town,Op,1-2-3,33600", {{7, "33600"}}},
                  {",1,Sys,Town,Op,1-2-3,66136", {{7, "66136"}}}},  // 600 + 65536
                 rules);
}

// ALLOWFLAGS: named flags pass, bare or with any payload, in any case, under
// both rule sets; other flags are still checked.
TEST(StandardLine, AllowFlagsUnderBothRuleSets) {
    const std::vector<std::string> allow = {"IRD", "BND", "NC", "REC"};
    struct Case {
        const char* flags;
        Findings classic;
        Findings standard;
    };
    const Case cases[] = {
        {"IRD,BND,NC,REC", {}, {}},
        {"ird,Nc,rec:2:x", {}, {}},
        {"NC:", {}, {}},
        {"NCX", {{9, "NCX"}}, {{9, "NCX"}}},
        {"IRDX:1", {{9, "IRDX:1"}}, {{9, "IRDX:1"}}},
        {"XA,NC,zz", {{9, "ZZ"}}, {{9, "zz"}}},              // classic quotes upper-cased
        {"NC,,", {{8, ""}}, {{8, ""}}},
    };
    TLineRules classic;
    classic.allow_flags = allow;
    TLineRules standard = standard_rules();
    standard.allow_flags = allow;
    for (const auto& c : cases) {
        EXPECT_EQ(check(with_flags(c.flags), classic), c.classic) << c.flags;
        EXPECT_EQ(check(with_flags(c.flags), standard), c.standard) << c.flags;
    }
    // Without the key the same flags are findings.
    EXPECT_EQ(check(with_flags("IRD"), TLineRules{}), (Findings{{9, "IRD"}}));
    EXPECT_EQ(check(with_flags("IRD"), standard_rules()), (Findings{{9, "IRD"}}));
}

// --- The checks that span an update ---

struct LineFinding {
    int line;  // 1-based; one past the last line for what the update lacks
    std::uint8_t code;
    std::string errstr;
    bool operator==(const LineFinding&) const = default;
};

std::ostream& operator<<(std::ostream& os, const LineFinding& f) {
    return os << "{line " << f.line << ", 0x" << std::hex << int(f.code) << std::dec << ", \""
              << f.errstr << "\"}";
}

std::vector<LineFinding> check_update(const std::vector<std::string>& lines,
                                      const TLineRules& rules, TPartEntry entry = {}) {
    std::vector<LineFinding> found;
    int lnum = 0;
    const MarkFn mark = [&](std::uint8_t code, std::string_view errstr) {
        found.push_back({lnum, code, std::string(errstr)});
    };
    TUpdateCheck update(rules, entry);
    for (const auto& line : lines) {
        ++lnum;
        update.check(line, mark);
    }
    ++lnum;
    update.finish(mark);
    return found;
}

// A data line of the given keyword and number.
std::string entry(std::string_view keyword, std::string_view number) {
    return std::string(keyword) + "," + std::string(number) + ",Sys,Town,Op,1-2-3,9600";
}

TEST(StandardUpdate, DuplicateNumbersInTheirScopes) {
    const std::vector<std::string> update = {
        entry("Zone", "1"),     // 1
        entry("Region", "10"),  // 2
        entry("", "1"),         // 3  a node of the region
        entry("Host", "100"),   // 4
        entry("", "1"),         // 5  a new net: no duplicate
        entry("Hub", "2"),      // 6
        entry("", "1"),         // 7  duplicate node
        entry("Pvt", "2"),      // 8  hubs and nodes share the net's numbers
        entry("Down", "002"),   // 9  the same number written otherwise
        entry("Host", "200"),   // 10
        entry("", "2"),         // 11 a new net again
        entry("Host", "100"),   // 12 the net repeats within its zone
        entry("", "2"),         // 13 ... and opens a new node scope all the same
        entry("Region", "200"), // 14 regions and nets share the zone's numbers
        entry("Zone", "2"),     // 15
        entry("Region", "10"),  // 16 a new zone: no duplicate
        entry("Host", "100"),   // 17
        entry("Zone", "1"),     // 18 the zone repeats within the update
        entry("", "1"),         // 19 nodes of the repeated zone start afresh
        entry("Hubb", "1"),     // 20 an unknown keyword has no scope
        entry("", "x"),         // 21 nor has an invalid number
        entry("", "1"),         // 22
    };
    EXPECT_EQ(check_update(update, standard_rules()),
              (std::vector<LineFinding>{
                  {7, 10, "1"},
                  {8, 10, "2"},
                  {9, 10, "002"},
                  {12, 10, "100"},
                  {14, 10, "200"},
                  {18, 10, "1"},
                  {20, 1, "HUBB"},
                  {21, 3, "x"},
                  {22, 10, "1"},
              }));
    // The classic rules know nothing of scopes.
    EXPECT_EQ(check_update(update, TLineRules{}),
              (std::vector<LineFinding>{{20, 1, "HUBB"}, {21, 3, "x"}}));
}

TEST(StandardUpdate, NodesOfAHubUpdateShareOneScope) {
    const std::vector<std::string> update = {
        ";S hub 100",
        entry("Hub", "100"),
        entry("", "101"),
        entry("", "102"),
        entry("", "101"),
    };
    EXPECT_EQ(check_update(update, standard_rules(), {ENTRY_HUB, 100}),
              (std::vector<LineFinding>{{5, 10, "101"}}));
}

// The first data line of a part's update is the part's own entry.
TEST(StandardUpdate, FirstDataLineIsThePartsEntry) {
    struct Case {
        const char* what;
        TPartEntry part;
        std::vector<std::string> lines;
        std::vector<LineFinding> expected;
    };
    const Case cases[] = {
        {"net", {ENTRY_HOST, 123}, {entry("Host", "123"), entry("", "1")}, {}},
        {"keyword in any case, number with a leading zero", {ENTRY_HOST, 123},
         {entry("HOST", "0123")}, {}},
        {"comments and empty lines before it", {ENTRY_HOST, 123},
         {";S Net 123", "", entry("Host", "123")}, {{2, 0x85, ""}}},
        {"another keyword", {ENTRY_HOST, 123}, {entry("Hub", "123")}, {{1, 11, "Host,123"}}},
        {"another number", {ENTRY_HOST, 123}, {entry("Host", "124")}, {{1, 11, "Host,123"}}},
        {"a node first", {ENTRY_HUB, 100}, {entry("", "101"), entry("Hub", "100")},
         {{1, 11, "Hub,100"}}},
        {"an invalid number", {ENTRY_HOST, 123}, {entry("Host", "x")},
         {{1, 3, "x"}, {1, 11, "Host,123"}}},
        {"an unknown keyword", {ENTRY_HUB, 100}, {entry("Hubb", "100")},
         {{1, 1, "HUBB"}, {1, 11, "Hub,100"}}},
        {"only the first data line counts", {ENTRY_ZONE, 2},
         {entry("Zone", "2"), entry("Zone", "3")}, {}},
        {"region", {ENTRY_REGION, 24}, {entry("Region", "24")}, {}},
        {"zone given a region", {ENTRY_ZONE, 2}, {entry("Region", "2")}, {{1, 11, "Zone,2"}}},
        // Without any data line the update holds nothing: that one finding
        // says it all.
        {"no data line at all", {ENTRY_HOST, 123}, {";S nothing"}, {{2, CHK_NO_ENTRY, ""}}},
        {"an empty update", {ENTRY_REGION, 24}, {}, {{1, CHK_NO_ENTRY, ""}}},
        {"a node part expects nothing", {ENTRY_NONE, 5}, {entry("", "7")}, {}},
        {"a node part may not be empty either", {ENTRY_NONE, 5}, {}, {{1, CHK_NO_ENTRY, ""}}},
        {"part number 0 matches no line", {ENTRY_HOST, 0}, {entry("Host", "0")},
         {{1, 3, "0"}, {1, 11, "Host,0"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_update(c.lines, standard_rules(), c.part), c.expected) << c.what;
        // Under the classic rules nothing is expected first.
        for (const auto& f : check_update(c.lines, TLineRules{}, c.part))
            EXPECT_NE(f.code, CHK_EXPECTED_ENTRY) << c.what;
    }
}

// An update without a single entry line would take its part out of the
// segment: under both rule sets it gets one error, after its last line. Any
// data line counts, even one full of errors; empty lines, comments and the
// end-of-file mark do not.
TEST(StandardUpdate, UpdateWithoutAnEntryLineIsAnError) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::vector<LineFinding> expected;  // the same under both rule sets
    };
    const Case cases[] = {
        {"nothing at all", {}, {{1, CHK_NO_ENTRY, ""}}},
        {"empty lines only", {"", ""}, {{1, 0x85, ""}, {2, 0x85, ""}, {3, CHK_NO_ENTRY, ""}}},
        {"comments only", {";S one", ";A two", ";"}, {{4, CHK_NO_ENTRY, ""}}},
        {"the end-of-file mark first", {"\x1a"}, {{1, 0x86, ""}, {2, CHK_NO_ENTRY, ""}}},
        {"one node line", {";S nodes", ",1,Sys,Town,Op,1-2-3,9600"}, {}},
        {"a data line full of errors", {"garbage,1,S,T,O,1-2-3,9600"}, {{1, 1, "GARBAGE"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_update(c.lines, TLineRules{}), c.expected) << "classic: " << c.what;
        EXPECT_EQ(check_update(c.lines, standard_rules()), c.expected) << "FTS5000: " << c.what;
    }
    EXPECT_FALSE(is_warning(CHK_NO_ENTRY));
}

// The findings of a line come in field order: a duplicate or a missing entry
// right after the number, then the other fields, the long line last.
TEST(StandardUpdate, FindingsOfOneLineInOrder) {
    const std::vector<std::string> update = {
        entry("Host", "5"),
        "Host,5,,Town,Op,1,9600,XYZ," + std::string(150, 'x'),
    };
    EXPECT_EQ(check_update(update, standard_rules(), {ENTRY_HOST, 5}),
              (std::vector<LineFinding>{
                  {2, 10, "5"},
                  {2, 0x81, ""},
                  {2, 5, "1"},
                  {2, 9, "XYZ"},
                  {2, 9, std::string(150, 'x')},
                  {2, 0x87, ""},
              }));
}

// Arbitrary bytes never crash the check of an update, every finding is a
// known code, and what it quotes stands in the line (the part's entry aside).
TEST(StandardUpdate, ArbitraryBytesAreSafe) {
    std::mt19937 rng(5000);
    std::uniform_int_distribution<int> len(0, 300), byte(0, 255), pick(0, 3);
    const std::string_view alphabet = ",,,,:;[]@.#!-TtUuIBNA0123456789 :Hx";
    TUpdateCheck update(standard_rules(), {ENTRY_HOST, 7});
    for (int i = 0; i < 3000; ++i) {
        std::string line(static_cast<std::size_t>(len(rng)), '\0');
        for (char& ch : line)
            ch = pick(rng) == 0 ? static_cast<char>(byte(rng))
                                : alphabet[static_cast<std::size_t>(byte(rng)) % alphabet.size()];
        update.check(line, [&](std::uint8_t code, std::string_view errstr) {
            ASSERT_EQ(finding_text(code, errstr).find("unknown error"), std::string::npos)
                << int(code);
            if (code == CHK_EXPECTED_ENTRY) {
                ASSERT_EQ(errstr, "Host,7");
            } else if (code == CHK_INVALID_TYPE) {
                ASSERT_LE(errstr.size(), line.size());
            } else {
                ASSERT_NE(line.find(errstr), std::string::npos) << int(code);
            }
        });
    }
}

TEST(StandardText, NewFindings) {
    EXPECT_EQ(finding_text(CHK_DUPLICATE_NUMBER, "101"), "Error: Duplicate number: \"101\"");
    EXPECT_EQ(finding_text(CHK_EXPECTED_ENTRY, "Host,123"), "Error: Expected \"Host,123\"");
    EXPECT_EQ(finding_text(CHK_LONG_LINE, ""), "Warning: Line longer than 157 characters");
    EXPECT_EQ(finding_text(CHK_NO_ENTRY, ""), "Error: Update holds no entry line");
    EXPECT_FALSE(is_warning(CHK_DUPLICATE_NUMBER));
    EXPECT_FALSE(is_warning(CHK_EXPECTED_ENTRY));
    EXPECT_TRUE(is_warning(CHK_LONG_LINE));
}

TEST(CleanInput, ByteOrderMarkIsDroppedFromTheFirstLine) {
    std::string line = "\xEF\xBB\xBFHost,1,Sys";
    EXPECT_TRUE(drop_utf8_bom(line));
    EXPECT_EQ(line, "Host,1,Sys");
    EXPECT_FALSE(drop_utf8_bom(line));
    EXPECT_EQ(line, "Host,1,Sys");
    std::string partial = "\xEF\xBBHost";  // not a whole mark: kept
    EXPECT_FALSE(drop_utf8_bom(partial));
    EXPECT_EQ(partial, "\xEF\xBBHost");
    std::string only = "\xEF\xBB\xBF";
    EXPECT_TRUE(drop_utf8_bom(only));
    EXPECT_EQ(only, "");
}

}  // namespace
}  // namespace quilt
