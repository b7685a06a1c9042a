// The configuration record as filled from quilt.cfg.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/config.h"
#include "app/quilt.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::TempDir;

// Loads `text` as quilt.cfg and parses the section `section`; the console
// output is returned in `console`.
struct Parsed {
    bool ok = false;
    std::string console;
};

class ConfigTest : public ::testing::Test {
protected:
    Parsed parse(const std::string& text, const std::string& section = "MYNET") {
        testing::write_file(dir_.file("quilt.cfg"), text);
        INI.DELINI();
        INI.INIT(dir_.file("quilt.cfg"));
        SECNAME = section;
        CFG = std::make_unique<TCfg>();
        ::testing::internal::CaptureStdout();
        Parsed p;
        p.ok = PARSECFG();
        p.console = ::testing::internal::GetCapturedStdout();
        return p;
    }
    void TearDown() override {
        INI.DELINI();
        CFG.reset();
    }
    TempDir dir_;
};

const char* const kGeneral = "[General]\nLog=q.log\n";

TEST_F(ConfigTest, FatalCasesSayWhyOnTheConsole) {
    struct Case {
        const char* text;
        const char* console;
    } cases[] = {
        // no [GENERAL] at all, segment missing too: the log is asked first
        {"[MYNET]\nOutFile=x\n", "no Logfile defined!\n"},
        // LOG present but empty
        {"[GENERAL]\nLog=\n[MYNET]\nOutFile=x\n", "no Logfile defined!\n"},
        // segment section missing
        {"[GENERAL]\nLog=q.log\n", "Section \"MYNET\" not found or empty!\n"},
        // segment section with comment lines only
        {"[GENERAL]\nLog=q.log\n[MYNET]\n;just a comment\n", "Section \"MYNET\" not found or empty!\n"},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.text);
        EXPECT_FALSE(p.ok) << c.text;
        EXPECT_EQ(p.console, c.console) << c.text;
    }
}

TEST_F(ConfigTest, GeneralKeysAndDirectories) {
    Parsed p = parse(
        "[GENERAL]\nLOG=/var/log/q.log\nLogLevel= $0A \nMaster=/nl/seg\nUpdate=/nl/upd/\n"
        "MailDir=in\nNetmail=F/mail/net\n[mynet]\nNetName=MyNet\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(CFG->LOGFILE, "/var/log/q.log");
    EXPECT_EQ(CFG->LOGLEVEL, 10);
    EXPECT_EQ(CFG->MASTERDIR, "/nl/seg/");
    EXPECT_EQ(CFG->UPDATEDIR, "/nl/upd/");
    EXPECT_EQ(CFG->BADDIR, "/");  // absent: the root directory
    EXPECT_EQ(CFG->MAILDIR, "in/");
    EXPECT_EQ(CFG->NETMAIL, "F/mail/net/");
    EXPECT_EQ(CFG->NETNAME, "MyNet");
    // No PROCESS key: Sunday, after the console line.
    EXPECT_EQ(CFG->PROCESSDAY, 0);
    EXPECT_EQ(p.console, "Invalid ProcessDay: \n");
}

TEST_F(ConfigTest, SegmentWordsAndFlags) {
    struct Case {
        const char* line;
        std::uint8_t TCfg::*field;
        int expected;
        const char* console;
    } cases[] = {
        {"Process=friday", &TCfg::PROCESSDAY, 5, ""},
        {"Process=Fri", &TCfg::PROCESSDAY, 0, "Invalid ProcessDay: FRI\n"},
        {"NotifyErr=Yes, Crash", &TCfg::NOTIFYERR, 5, nullptr},
        {"NotifyErr=yes intl killsent", &TCfg::NOTIFYERR, 11, nullptr},
        {"NotifyOk=no", &TCfg::NOTIFYOK, 0, nullptr},
        {"Type=Net", &TCfg::NLTYPE, 3, nullptr},
        {"Type=Composite", &TCfg::NLTYPE, 0, nullptr},
        {"Type=Region", &TCfg::NLTYPE, 2, nullptr},
        {"Type=Whatever", &TCfg::NLTYPE, 5, nullptr},
        {"NetName=x", &TCfg::NLTYPE, 5, nullptr},  // absent TYPE: node
        {"Submit=2:123/0,crash,intl", &TCfg::SUBMIT, 7, nullptr},
        {"Submit=2:123/0", &TCfg::SUBMIT, 1, nullptr},
        {"Submit=2:123/0 crash", &TCfg::SUBMIT, 1, nullptr},  // no comma: no flag words
        {"NetName=x", &TCfg::SUBMIT, 0, nullptr},
    };
    for (const auto& c : cases) {
        std::string text = std::string(kGeneral) + "[MYNET]\n" + c.line + "\n";
        if (std::string_view(c.line).rfind("Process", 0) != 0) text += "Process=Monday\n";
        Parsed p = parse(text);
        ASSERT_TRUE(p.ok) << c.line;
        EXPECT_EQ((*CFG).*(c.field), c.expected) << c.line;
        if (c.console) {
            EXPECT_EQ(p.console, c.console) << c.line;
        }
    }
}

TEST_F(ConfigTest, SubmitAddressAndOwnAddress) {
    ASSERT_TRUE(parse(std::string(kGeneral) +
                      "[MYNET]\nOwnAddr=2:240/5.1@fidonet\nSubmit=2:123/0,crash,intl\n")
                    .ok);
    EXPECT_EQ(ADDR2STR(CFG->OWNADDR), "2:240/5.1@FIDONET");
    EXPECT_EQ(ADDR2STR(CFG->SUBMITADDR), "2:123/0");
}

TEST_F(ConfigTest, BaudRates) {
    struct Case {
        const char* value;
        std::vector<std::uint16_t> rates;
    } cases[] = {
        {"300,1200,2400", {300, 1200, 2400}},
        {"9600", {9600}},
        {"", {}},
        {"300,,2400", {300, 0, 2400}},
        {" 14400 , $12C", {14400, 300}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(parse(std::string(kGeneral) + "[MYNET]\nAllowBaud=" + c.value + "\n").ok);
        std::vector<std::uint16_t> got(CFG->BAUD.begin(), CFG->BAUD.begin() + CFG->NUMBAUD);
        EXPECT_EQ(got, c.rates) << c.value;
    }
}

TEST_F(ConfigTest, FileEntries) {
    ASSERT_TRUE(parse(std::string(kGeneral) +
                      "[MYNET]\n"
                      "File=NET,123,NET123.UPD,2:123/0\n"
                      "File=hub, 100, hub100.txt, 2:123/100,skipcomments\n"
                      "File=hub, 101, hub101.txt, 2:123/101, skipcomments\n"
                      "File=NET,124,NET124.UPD\n")
                    .ok);
    ASSERT_EQ(CFG->NUMFILES, 4);
    const TUpdFile* f = CFG->FILES.data();
    EXPECT_EQ(f[0].TYP, k_nl_network);
    EXPECT_EQ(f[0].PARTADDR, 123);
    EXPECT_EQ(f[0].UPD, "NET123.UPD");
    EXPECT_EQ(ADDR2STR(f[0].NOTIFYADDR), "2:123/0");
    EXPECT_FALSE(f[0].SKIPCOMMENTS);
    EXPECT_EQ(f[1].TYP, k_nl_hub);
    EXPECT_EQ(f[1].UPD, "hub100.txt");
    EXPECT_EQ(ADDR2STR(f[1].NOTIFYADDR), "2:123/100");
    EXPECT_TRUE(f[1].SKIPCOMMENTS);
    EXPECT_FALSE(f[2].SKIPCOMMENTS);  // a blank before the word
    // No address: the file name is empty and the address is read from the rest.
    EXPECT_EQ(f[3].UPD, "");
    EXPECT_EQ(f[3].NOTIFYADDR.NODE, 0);
}

TEST_F(ConfigTest, DataAndFileRuns) {
    struct Case {
        const char* body;
        int numdata;
        int numfiles;
    } cases[] = {
        // a comment line does not break the run of DATA entries
        {"Data=a\n;note\nData=b\nFile=N,1,A.UPD,1:1/1\n", 2, 1},
        // another key ends the DATA run; later DATA entries are ignored
        {"Data=a\nNetName=x\nData=b\nFile=N,1,A.UPD,1:1/1\n", 1, 1},
        // FILE before every DATA: no data lines
        {"File=N,1,A.UPD,1:1/1\nData=a\n", 0, 1},
        // FILE run ends at another key
        {"Data=a\nFile=N,1,A.UPD,1:1/1\nTYPE=hub\nFile=N,2,B.UPD,1:1/2\n", 1, 1},
        // DATA run reaching the section's end
        {"NetName=x\nData=a\nData=b\n", 2, 0},
        // neither
        {"NetName=x\n", 0, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(parse(std::string(kGeneral) + "[MYNET]\n" + c.body).ok) << c.body;
        EXPECT_EQ(CFG->NUMDATA, c.numdata) << c.body;
        EXPECT_EQ(CFG->NUMFILES, c.numfiles) << c.body;
    }
}

TEST_F(ConfigTest, DataValueEndsAtSemicolonAndIsKeptAsWritten) {
    ASSERT_TRUE(parse(std::string(kGeneral) + "[MYNET]\nData=,1,Sys,Town,Op,1-2-3,9600,CM ;x\n").ok);
    ASSERT_EQ(CFG->NUMDATA, 1);
    EXPECT_EQ(CFG->DATA[0], ",1,Sys,Town,Op,1-2-3,9600,CM");
}

TEST_F(ConfigTest, SurplusEntriesAreDroppedWithAConsoleLine) {
    std::string body;
    for (int i = 0; i < 105; ++i) body += "Data=,"+ std::to_string(i) + ",S,T,O,1,9600\n";
    for (int i = 0; i < 101; ++i) body += "File=N," + std::to_string(i) + ",F" + std::to_string(i) + ".UPD,1:1/1\n";
    std::string baud = "AllowBaud=";
    for (int i = 0; i < 32; ++i) baud += (i ? "," : "") + std::to_string(300 + i);
    Parsed p = parse(std::string(kGeneral) + "[MYNET]\n" + baud + "\n" + body);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(CFG->NUMDATA, 100);
    EXPECT_EQ(CFG->DATA[99], ",99,S,T,O,1,9600");
    EXPECT_EQ(CFG->NUMFILES, 100);
    EXPECT_EQ(CFG->FILES[99].UPD, "F99.UPD");
    EXPECT_EQ(CFG->NUMBAUD, 30);
    EXPECT_NE(p.console.find("Too many DATA lines"), std::string::npos);
    EXPECT_NE(p.console.find("Too many FILE entries"), std::string::npos);
    EXPECT_NE(p.console.find("Too many ALLOWBAUD rates"), std::string::npos);
}

TEST_F(ConfigTest, StandardSelectsTheRuleSet) {
    struct Case {
        const char* line;  // in the segment section
        TStandard standard;
    } cases[] = {
        {"NetName=x", STD_CLASSIC},  // absent
        {"Standard=", STD_CLASSIC},
        {"Standard=FTS5000", STD_FTS5000},
        {"standard=fts-5000", STD_FTS5000},
        {"STANDARD=Fts5000  ", STD_FTS5000},      // blanks around the value
        {"Standard = FTS-5000 ; the current rules", STD_FTS5000},
    };
    for (const auto& c : cases) {
        Parsed p = parse(std::string(kGeneral) + "[MYNET]\nProcess=Monday\n" + c.line + "\n");
        ASSERT_TRUE(p.ok) << c.line;
        EXPECT_EQ(p.console, "") << c.line;
        EXPECT_EQ(CFG->STANDARD, c.standard) << c.line;
        EXPECT_EQ(line_rules(*CFG).standard, c.standard) << c.line;
    }
}

// Any other value makes the configuration unusable: a console line and a
// line in the log file name the key and the value.
TEST_F(ConfigTest, UnknownStandardIsFatalAndLogged) {
    for (const char* value : {"FTS5001", "FTS 5000", "classic"}) {
        SCOPED_TRACE(value);
        std::remove(dir_.file("q.log").c_str());
        Parsed p = parse("[GENERAL]\nLog=" + dir_.file("q.log") + "\nLogLevel=3\n[MYNET]\n"
                         "Process=Monday\nStandard=" + value + "\n");
        EXPECT_FALSE(p.ok);
        const std::string text = std::string("Invalid STANDARD: \"") + value +
                                 "\" (FTS5000, or empty for the classic rules)";
        EXPECT_EQ(p.console, text + "\n");
        const std::string log = testing::read_file(dir_.file("q.log"));
        const auto at = log.find(" QUILT " + text + "\r\n");
        ASSERT_NE(at, std::string::npos) << log;
        const auto line_start = log.rfind('\n', at);
        // written at level 1, the error mark
        EXPECT_EQ(log[line_start == std::string::npos ? 0 : line_start + 1], '!') << log;
    }
}

TEST_F(ConfigTest, AllowFlags) {
    struct Case {
        const char* line;
        std::vector<std::string> names;
    } cases[] = {
        {"NetName=x", {}},
        {"AllowFlags=", {}},
        {"AllowFlags=IRD,BND,NC,REC", {"IRD", "BND", "NC", "REC"}},
        {"AllowFlags= ird , Bnd:x ,, :y,nc:", {"IRD", "BND", "NC"}},  // name up to ':', upper case
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(parse(std::string(kGeneral) + "[MYNET]\nProcess=Monday\n" + c.line + "\n").ok);
        EXPECT_EQ(CFG->ALLOWFLAGS, c.names) << c.line;
        const TLineRules rules = line_rules(*CFG);
        EXPECT_EQ(std::vector<std::string>(rules.allow_flags.begin(), rules.allow_flags.end()),
                  c.names);
    }
}

TEST_F(ConfigTest, PartEntryByTypeAndNumber) {
    ASSERT_TRUE(parse(std::string(kGeneral) +
                      "[MYNET]\nProcess=Monday\nAllowBaud=300,9600\n"
                      "File=Zone,2,A,1:1/1\nFile=Region,24,B,1:1/1\nFile=Net,123,C,1:1/1\n"
                      "File=Hub,100,D,1:1/1\nFile=Node,7,E,1:1/1\nFile=Composite,9,F,1:1/1\n")
                    .ok);
    const std::pair<TEntryKind, int> expected[] = {
        {ENTRY_ZONE, 2}, {ENTRY_REGION, 24}, {ENTRY_HOST, 123},
        {ENTRY_HUB, 100}, {ENTRY_NONE, 7}, {ENTRY_NONE, 9},
    };
    ASSERT_EQ(CFG->NUMFILES, 6);
    for (std::size_t i = 0; i < 6; ++i) {
        const TPartEntry e = part_entry(CFG->FILES[i]);
        EXPECT_EQ(e.kind, expected[i].first) << i;
        if (e.kind != ENTRY_NONE) {
            EXPECT_EQ(e.number, expected[i].second) << i;
        }
    }
    const TLineRules rules = line_rules(*CFG);
    EXPECT_EQ(std::vector<std::uint16_t>(rules.baud.begin(), rules.baud.end()),
              (std::vector<std::uint16_t>{300, 9600}));
}

TEST_F(ConfigTest, LongSectionNamesAreNotFound) {
    // Stored section names hold 20 characters; a longer name never matches.
    Parsed p = parse(std::string(kGeneral) + "[ABCDEFGHIJKLMNOPQRSTUVWXYZ]\nNetName=x\n",
                     "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_FALSE(p.ok);
}

}  // namespace
}  // namespace quilt
