#include "app/linecheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quilt {
namespace {

using Finding = std::pair<std::uint8_t, std::string>;
using Findings = std::vector<Finding>;

Findings check(std::string_view line, std::span<const std::uint16_t> baud = {}) {
    Findings found;
    PARSELINE(line, baud, [&](std::uint8_t code, std::string_view errstr) {
        found.emplace_back(code, std::string(errstr));
    });
    return found;
}

std::string show(const Findings& f) {
    std::ostringstream os;
    for (const auto& [code, text] : f) os << "0x" << std::hex << int(code) << " \"" << text << "\" ";
    return os.str();
}

struct LineCase {
    std::string_view line;
    Findings expected;
};

using namespace std::string_view_literals;

const LineCase kLines[] = {
    // --- classification ---
    {"", {{0x85, ""}}},                                // empty line
    {"\x1a", {{0x86, ""}}},                            // end-of-file mark as handed over
    {"\x1a" "Zone,x", {{0x86, ""}}},                   // nothing after #26 is checked
    {";S Comment", {}},                                // known comment type
    {"; plain", {}},                                   // blank comment type
    {";e lower case type", {}},                        // type is compared upper-cased
    {";x text", {{0x84, "x"}}},                        // unknown type, quoted as written
    {";", {}},                                         // lone ';' passes as a blank comment
    {";\tx", {{0x84, "\t"}}},                          // a tab is not a blank
    {";Zone,garbage,,,", {{0x84, "Z"}}},               // comment body is never checked
    // --- ordinary, correct lines ---
    {",123,Sysname,Town,Sysop_Name,1-234-567,9600,CM,XA,V32B", {}},
    {",1,Sys,Town,Op,1-2-3,9600", {}},                 // no flags
    {",1,Sys,Town,Op,1-2-3,9600,", {}},                // final comma starts no flag
    {",1,Sys,Town,Op,1-2-3,9600,CM,", {}},             // ... also after a flag
    {"hub,100,Sys,Town,Op,1-2-3,9600,CM", {}},         // keyword in any case
    {",1,Sys,Town,Op,#*.-0123456789,300,#01,#20,v32b,mn", {}},  // every phone char; flags upper-cased
    // --- type ---
    {"Hubb,100,Sys,Town,Op,1-2-3,9600,CM", {{1, "HUBB"}}},
    {" Hub,100,Sys,Town,Op,1-2-3,9600", {{1, " HUB"}}},  // blanks are not trimmed
    // --- number ---
    {",$1F,Sys,Town,Op,1-2-3,9600", {}},               // hexadecimal
    {", 12 ,Sys,Town,Op,1-2-3,9600", {}},              // blanks around the digits
    {",-5,Sys,Town,Op,1-2-3,9600", {}},                // negative: a number, value unused
    {",1a,Sys,Town,Op,1-2-3,9600", {{3, "1a"}}},       // quoted as written
    {",$,Sys,Town,Op,1-2-3,9600", {{3, "$"}}},         // '$' alone
    {",-,Sys,Town,Op,1-2-3,9600", {{3, "-"}}},         // '-' alone
    {",1 2,Sys,Town,Op,1-2-3,9600", {{3, "1 2"}}},     // inner blank
    {", ,Sys,Town,Op,1-2-3,9600", {{3, " "}}},         // blank only: not empty, not a number
    {",,Sys,Town,Op,1-2-3,9600", {{2, ""}}},           // empty
    // --- names ---
    {",1,,,,1-2-3,9600", {{0x81, ""}, {0x82, ""}, {0x83, ""}}},
    // --- phone ---
    {",1,Sys,Town,Op,,9600,CM", {{4, ""}}},
    {",5,Sys,Town,Op,-Unpublished-,2400,XA", {{5, "-UNPUBLISHED-"}}},
    {",1,Sys,Town,Op,+49-30-1,9600", {{5, "+49-30-1"}}},   // '+' is not a phone char
    {",1,Sys,Town,Op,1 2,9600", {{5, "1 2"}}},             // nor a blank
    {"Pvt,5,Sys,Town,Op,-Unpublished-,2400,XA", {}},       // private: phone not checked
    {"pVT,5,Sys,Town,Op,,2400", {}},                       // ... not even when empty
    // --- baud rate ---
    {",1,Sys,Town,Op,1-2-3,,CM", {{6, ""}}},
    {",1,Sys,Town,Op,1-2-3,96OO,CM", {{7, "96OO"}}},   // not a number: one finding
    {",1,Sys,Town,Op,1-2-3,600,CM", {{7, "600"}}},     // not a default rate
    {",1,Sys,Town,Op,1-2-3, 9600 ,CM", {}},            // blanks around the digits
    {",1,Sys,Town,Op,1-2-3,$2580", {}},                // 9600 in hexadecimal
    {",1,Sys,Town,Op,1-2-3,65836", {{7, "65836"}}},    // would wrap to 300: not a rate
    {",1,Sys,Town,Op,1-2-3,-65236", {{7, "-65236"}}},  // would wrap to 300: not a rate
    {",1,Sys,Town,Op,1-2-3,4294967596", {{7, "4294967596"}}},  // 2^32 + 300
    {",1,Sys,Town,Op,1-2-3, 009600 ", {}},             // leading zeros and blanks
    {",1,Sys,Town,Op,1-2-3,$2580", {}},                // 9600 in hex
    // --- flags ---
    {",1,Sys,Town,Op,1-2-3,9600,CM,,XA", {{8, ""}}},
    {",1,Sys,Town,Op,1-2-3,9600,CM,xyz", {{9, "XYZ"}}},    // last flag checked too
    {",1,Sys,Town,Op,1-2-3,9600,CM,U,any,thing", {}},      // nothing after U is checked
    {",1,Sys,Town,Op,1-2-3,9600,u,,bogus", {}},            // ... not even an empty flag
    {",1,Sys,Town,Op,1-2-3,9600,GUUCP,UISDN,gx,ux", {}},   // G... and U... pass
    {"Zone,2,Sys,Town,Op,1-2-3,300,X9,CM", {{9, "X9"}}},
    {",1,Sys,Town,Op,1-2-3,9600,,", {{8, ""}}},            // one empty flag, then the end
    {",1,Sys,Town,Op,1-2-3,9600,XA ", {{9, "XA "}}},       // blanks kept in the flag
    // --- no comma, many findings, field order ---
    {"garbage", {{1, "GARBAGE"}, {2, ""}, {0x81, ""}, {0x82, ""}, {0x83, ""}, {4, ""}, {6, ""}}},
    {",,,,,,,", {{2, ""}, {0x81, ""}, {0x82, ""}, {0x83, ""}, {4, ""}, {6, ""}}},
    {"Bad,x,,Town,Op,1-2-3a,0,cm,,zz,U,yy",
     {{1, "BAD"}, {3, "x"}, {0x81, ""}, {5, "1-2-3A"}, {7, "0"}, {8, ""}, {9, "ZZ"}}},
    // --- bytes outside text: no crash, quoted as they are ---
    {"\0"sv, {{1, std::string(1, '\0')}, {2, ""}, {0x81, ""}, {0x82, ""}, {0x83, ""}, {4, ""}, {6, ""}}},
    {",1,Sys,Town,Op,1-2\0-3,9600,C\xffM"sv, {{5, std::string("1-2\0-3", 6)}, {9, "C\xffM"}}},
    // a flag is its whole name: no prefix, no longer name, no byte 0 before it
    {",1,Sys,Town,Op,1-2-3,9600,v42b,V42BB,V4,\0CM"sv, {{9, "V42BB"}, {9, "V4"}, {9, std::string("\0CM", 3)}}},
    // --- real lines from distributed nodelists ---
    {"Zone,1,North_America,Surrey_BC,Bob_Satti,1-604-589-8562,9600,CM,XA,H16,V32b,V42b,V34,VFC,V32T", {}},
    {"Region,10,Calif_Nevada,Los_Angeles_CA,Bob_Kohl,1-310-553-2409,9600,CM,XX,H16,V32b,V42b,MO", {}},
    {"Host,102,SoCalNet,Los_Angeles_CA,Mike_Moon,1-818-240-1593,9600,CM,XW,H16,V32b,V34,VFC,V32T,V42b", {}},
    {"Down,210,A.D.O.N.I.S._BBS,San_Diego_CA,George_Shaver,1-619-562-2410,2400,", {}},
    {"Hub,100,South_Bay_HUB,Los_Angeles_CA,George_Dahlco,1-310-370-4113,9600,CM,XA,V32b,V42b,H16,V32T,VFC,V34,UVAX_EC", {}},
    {"Hub,850,SFV_HUB_EAST,N.Hollywood_CA,Jack_Reece,1-818-768-4503,9600,CM,XA,V34,VFC,V32b,V42b,HUB", {{9, "HUB"}}},
    {"Hub,900,SFV_HUB_WEST,North_Hills_CA,Eduardo_Fuenzalida,1-818-894-8312,9600,CM,XA,V32b,V42V", {{9, "V42V"}}},
    {"Pvt,120,COMM*Net,San_Bruno_CA,Tom_Hill,-Unpublished-,9600,XX,CM,V32b", {}},
    {"Pvt,104,Spirit_BBS,San_Rafael_CA,Don_Phelps,-Unpublished-,9600,XA,V32b,V42b,TGO", {{9, "TGO"}}},
    {"Down,202,Jolly_Rodgers,Walnut_Creek_CA,Shelley_Rodgers,-Unpublished-,2400,XA", {{5, "-UNPUBLISHED-"}}},
    {"Zone,1337,tqwNet_ZC_WHQ,Ramsgate_UK,Christian_Sacks,Unpublished,9600,CM,ITN,INA:hub.uk.zt.erb.pw,IBN:24556,U,MY",
     {{5, "UNPUBLISHED"}, {9, "ITN"}, {9, "INA:HUB.UK.ZT.ERB.PW"}, {9, "IBN:24556"}}},
    {"Pvt,106,-.sOUNDGARDEn.-,Zoetermeer_Netherlands,Marco_Reparon,-Unpublished-,9600,CM,ITN,INA,IBN,U,MY",
     {{9, "ITN"}, {9, "INA"}, {9, "IBN"}}},
};

TEST(ParseLine, TableOfLines) {
    for (const auto& c : kLines) {
        const Findings got = check(c.line);
        EXPECT_EQ(got, c.expected) << "line: " << c.line << "\n got: " << show(got)
                                   << "\n expected: " << show(c.expected);
    }
}

TEST(ParseLine, ConfiguredBaudListReplacesTheDefaults) {
    const std::uint16_t baud[] = {600, 14400};
    EXPECT_EQ(check(",1,Sys,Town,Op,1-2-3,600,CM", baud), Findings{});
    EXPECT_EQ(check(",1,Sys,Town,Op,1-2-3,14400", baud), Findings{});
    // 9600 is only a default; with a list configured it is refused.
    EXPECT_EQ(check(",1,Sys,Town,Op,1-2-3,9600", baud), (Findings{{7, "9600"}}));
    EXPECT_EQ(check(",1,Sys,Town,Op,1-2-3,x600", baud), (Findings{{7, "x600"}}));
}

TEST(ParseLine, FindingText) {
    const struct {
        std::uint8_t code;
        std::string_view errstr;
        std::string_view text;
    } cases[] = {
        {1, "HUBB", "Error: Invalid type: \"HUBB\""},
        {2, "", "Error: Empty address"},
        {3, "1a", "Error: Invalid address: \"1a\""},
        {4, "", "Error: Empty phonenumber"},
        {5, "+49", "Error: Invalid phonenumber: \"+49\""},
        {6, "", "Error: Empty baudrate"},
        {7, "96OO", "Error: Invalid baudrate: \"96OO\""},
        {8, "", "Error: Empty flag"},
        {9, "XYZ", "Error: Invalid flag: \"XYZ\""},
        {0x81, "", "Warning: Empty systemname"},
        {0x82, "", "Warning: Empty location"},
        {0x83, "", "Warning: Empty SysOp-name"},
        {0x84, "x", "Warning: Invalid comment-type: \"x\""},
        {0x85, "", "Warning: empty line"},
        {0x86, "", "Warning: EOF-character (#26/#$19) found"},
        {0, "", "Error: unknown error #0: \"\". Please contact author!"},
        {10, "101", "Error: Duplicate number: \"101\""},
        {11, "Host,123", "Error: Expected \"Host,123\""},
        {0x87, "", "Warning: Line longer than 157 characters"},
        {0x41, "", "Error: Update holds no entry line"},
        {12, "abc", "Error: unknown error #12: \"abc\". Please contact author!"},
        {0x88, "z", "Error: unknown error #136: \"z\". Please contact author!"},
        {255, "", "Error: unknown error #255: \"\". Please contact author!"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(finding_text(c.code, c.errstr), c.text) << "code " << int(c.code);
}

// Arbitrary bytes never crash the check, and every finding is a known code.
TEST(ParseLine, ArbitraryBytesAreSafe) {
    std::mt19937 rng(233);
    std::uniform_int_distribution<int> len(0, 300), byte(0, 255), pick(0, 3);
    const std::string_view alphabet = ",,,;U$-0123456789 aG";
    for (int i = 0; i < 2000; ++i) {
        std::string line(len(rng), '\0');
        for (char& ch : line)
            ch = pick(rng) == 0 ? static_cast<char>(byte(rng))
                                : alphabet[byte(rng) % alphabet.size()];
        for (const auto& [code, errstr] : check(line)) {
            ASSERT_EQ(finding_text(code, errstr).find("unknown error"), std::string::npos)
                << int(code);
            ASSERT_LE(errstr.size(), line.size());
        }
    }
}

// A whole real segment list: every line is checked, comments never yield
// errors, and the data lines only trip over the phone and flag rules (the
// list carries "Unpublished" and flags outside the accepted table).
TEST(ParseLine, RealSegmentList) {
    const std::string path = QUILT_SOURCE_DIR "/tests/data/nodelist/tqwnet.233";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing " << path;
    std::string line;
    int lines = 0, comments = 0, data = 0, flag_findings = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 255) line.resize(255);
        ++lines;
        const Findings found = check(line);
        if (!line.empty() && line[0] == ';') {
            ++comments;
            for (const auto& [code, errstr] : found)
                EXPECT_TRUE(is_warning(code)) << "line " << lines << ": " << line;
            continue;
        }
        if (line.empty() || line[0] == '\x1a') continue;
        ++data;
        for (const auto& [code, errstr] : found) {
            EXPECT_TRUE(code == CHK_INVALID_PHONE || code == CHK_INVALID_FLAG)
                << "line " << lines << ": " << line << " -> " << show(found);
            if (code == CHK_INVALID_FLAG) ++flag_findings;
        }
    }
    EXPECT_GT(comments, 0);
    EXPECT_GT(data, 0);
    EXPECT_GT(flag_findings, 0);
}

}  // namespace
}  // namespace quilt
