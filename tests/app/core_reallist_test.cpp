// Real distributed nodelists fed as updates: the FidoNet list of 27 December
// 1996 and a 2026 list of another network. Their data lines go through the
// check of one update, as the ZONE part whose entry opens each list. The
// findings are compared with the lists kept beside them (line, code, text):
// the classic ones as the check gave them before the current standard was
// known to it, and under the standard only real departures from it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "app/linecheck.h"
#include "util/textfile.h"

namespace quilt {
namespace {

const std::string kDataDir = QUILT_SOURCE_DIR "/tests/data/nodelist/";

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "missing " << path;
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

struct Checked {
    std::string findings;             // one "line<TAB>code<TAB>text" per finding
    std::map<int, int> count_by_code;
    int data_lines = 0;
};

Checked check_list(const std::string& name, const TLineRules& rules, TPartEntry part) {
    Checked out;
    TTextReader in;
    EXPECT_TRUE(in.open(kDataDir + name)) << name;
    TUpdateCheck update(rules, part);
    std::string line;
    unsigned lnum = 0;
    const MarkFn mark = [&](std::uint8_t code, std::string_view errstr) {
        out.findings += std::to_string(lnum) + "\t" + std::to_string(code) + "\t" +
                        std::string(errstr) + "\n";
        ++out.count_by_code[code];
    };
    while (in.next(line)) {
        ++lnum;
        if (line.empty() || line[0] == ';' || line[0] == '\x1a') continue;
        ++out.data_lines;
        update.check(line, mark);
    }
    update.finish(mark);
    EXPECT_FALSE(in.failed());
    return out;
}

struct ListCase {
    const char* list;
    TPartEntry part;
    int data_lines;
    TStandard standard;
    std::map<int, int> counts;  // findings by check code
};

const ListCase kLists[] = {
    {"nodelist.362", {ENTRY_ZONE, 1}, 33699, STD_CLASSIC,
     {{CHK_INVALID_PHONE, 24}, {CHK_EMPTY_FLAG, 5}, {CHK_INVALID_FLAG, 743}}},
    // Under the standard: "-UNPUBLISHED-" and "xx-xx-xxxxxxx" as phone
    // numbers, two commas in a row five times, and 429 flags that the
    // standard does not know (FAX, V34+, NEC, "9600", "28.8", " V42b", flags
    // run together as "XA.CM", other fields moved into the flags ...).
    {"nodelist.362", {ENTRY_ZONE, 1}, 33699, STD_FTS5000,
     {{CHK_INVALID_PHONE, 2}, {CHK_EMPTY_FLAG, 5}, {CHK_INVALID_FLAG, 429}}},
    {"tqwnet.233", {ENTRY_ZONE, 1337}, 167, STD_CLASSIC,
     {{CHK_INVALID_PHONE, 159}, {CHK_INVALID_FLAG, 494}}},
    // Under the standard: "Unpublished" without its dashes as the phone
    // number, and INA without the address it requires.
    {"tqwnet.233", {ENTRY_ZONE, 1337}, 167, STD_FTS5000,
     {{CHK_INVALID_PHONE, 159}, {CHK_INVALID_FLAG, 3}}},
};

TEST(RealLists, FindingsByRuleSet) {
    for (const ListCase& c : kLists) {
        const std::string expected_file = std::string(c.list) +
                                          (c.standard == STD_CLASSIC ? ".classic" : ".fts5000") +
                                          "-findings";
        SCOPED_TRACE(expected_file);
        TLineRules rules;
        rules.standard = c.standard;
        const Checked got = check_list(c.list, rules, c.part);
        EXPECT_EQ(got.data_lines, c.data_lines);
        EXPECT_EQ(got.count_by_code, c.counts);
        EXPECT_EQ(got.findings, read_whole(kDataDir + expected_file));
    }
}

// Each list checked as the update of another zone: one finding more, on its
// first data line, and the update is rejected.
TEST(RealLists, ListOfAnotherPartIsRejected) {
    TLineRules rules;
    rules.standard = STD_FTS5000;
    const Checked got = check_list("tqwnet.233", rules, {ENTRY_ZONE, 2});
    EXPECT_EQ(got.count_by_code.at(CHK_EXPECTED_ENTRY), 1);
    EXPECT_NE(got.findings.find("207\t11\tZone,2\n"), std::string::npos) << got.findings;
}

// Flags a coordinator accepts by ALLOWFLAGS leave the findings of the list.
TEST(RealLists, AllowFlagsRemoveTheirFindings) {
    const std::string allow[] = {"FAX", "V34+", "NEC"};
    TLineRules rules;
    rules.standard = STD_FTS5000;
    const Checked plain = check_list("nodelist.362", rules, {ENTRY_ZONE, 1});
    rules.allow_flags = allow;
    const Checked allowed = check_list("nodelist.362", rules, {ENTRY_ZONE, 1});
    // 63 FAX, 54 V34+ and 2 v34+, 33 NEC
    EXPECT_EQ(plain.count_by_code.at(CHK_INVALID_FLAG) - allowed.count_by_code.at(CHK_INVALID_FLAG),
              63 + 54 + 2 + 33);
    EXPECT_EQ(allowed.findings.find("\tFAX\n"), std::string::npos);
}

}  // namespace
}  // namespace quilt
