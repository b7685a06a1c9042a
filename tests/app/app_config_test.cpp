// The configuration record as filled from quilt.cfg, and the findings of
// the start-up check.
#include <gtest/gtest.h>

#include <sstream>

#include "app/cfgcheck.h"
#include "app/config.h"
#include "app/quilt.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::TempDir;

// Loads `text` as quilt.cfg and parses the section `section`; the findings
// are returned printed, one per line, as "LINE: error: TEXT".
struct Parsed {
    // The result of PARSECFG; false when the report holds any error.
    bool ok = false;
    std::string console;
};

class ConfigTest : public ::testing::Test {
protected:
    // DELINI before INIT drops the file read by the previous case, and a new TCfg makes sure that
    // no field set by an earlier case can satisfy this one.
    Parsed parse(const std::string& text, const std::string& section = "MYNET") {
        testing::write_file(dir_.file("quilt.cfg"), text);
        INI.DELINI();
        INI.INIT(dir_.file("quilt.cfg"));
        SECNAME = section;
        CFG = std::make_unique<TCfg>();
        TCfgReport report;
        Parsed p;
        p.ok = PARSECFG(report);
        std::ostringstream out;
        // The empty file name is why every finding starts with ":", as in ":8: error: ...", and a
        // finding with no line of its own reads ": error: ...".
        report.print(out, "");
        p.console = out.str();
        return p;
    }
    // A usable segment section: `lines` (from line 10 on), then OwnAddr,
    // Process and OutFile where `lines` does not give them.
    Parsed parse_segment(const std::string& lines) {
        std::string text = std::string(kGeneral) + "[MYNET]\n" + lines;
        for (const char* key : {"OwnAddr=2:240/5", "Process=Monday", "OutFile=X"}) {
            // The key name up to and including '=', e.g. "OwnAddr=".
            const std::string name = std::string(key).substr(0, std::string(key).find('=') + 1);
            // A default is left out when `lines` has that key at the start of its first line or of
            // any later line. The test is case-sensitive, so "ownaddr=" would not stop the default
            // from being added.
            if (lines.rfind(name, 0) != 0 && lines.find("\n" + name) == std::string::npos) {
                text += std::string(key) + "\n";
            }
        }
        return parse(text);
    }
    // INI and CFG are shared by every case and test, so both are reset here.
    void TearDown() override {
        INI.DELINI();
        CFG.reset();
    }
    static constexpr const char* kGeneral =
        "[General]\nLog=q.log\nMaster=.\nUpdate=upd\nBad=bad\nOutPath=out\nMailDir=in\n"
        "Netmail=Fnetmail\n";
    TempDir dir_;
};

TEST_F(ConfigTest, MissingLogAndSectionAreErrors) {
    struct Case {
        const char* text;
        const char* finding;
    } cases[] = {
        {"[MYNET]\nOutFile=x\n", ": error: no Logfile defined! (key Log in [GENERAL])\n"},
        {"[GENERAL]\nLog=\n[MYNET]\nOutFile=x\n", ":2: error: no Logfile defined! (key Log in [GENERAL])\n"},
        {"[GENERAL]\nLog=q.log\n", ": error: Section \"MYNET\" not found or empty!\n"},
        {"[GENERAL]\nLog=q.log\n[MYNET]\n;just a comment\n", ": error: Section \"MYNET\" not found or empty!\n"},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.text);
        EXPECT_FALSE(p.ok) << c.text;
        EXPECT_NE(p.console.find(c.finding), std::string::npos) << c.text << p.console;
    }
}

// A directory key never falls back to the root or the current directory.
TEST_F(ConfigTest, GeneralKeysAndDirectories) {
    // Parsing goes on past errors: Bad is missing and OutPath is empty, so ok is false, yet every
    // other key is filled. A folder gets a final "/" when it has none, LogLevel " 5 " has its
    // blanks dropped, and "[mynet]" matches the section name "MYNET".
    Parsed p = parse(
        "[GENERAL]\nLOG=/var/log/q.log\nLogLevel= 5 \nMaster=/nl/seg\nUpdate=/nl/upd/\n"
        "MailDir=in\nNetmail=F/mail/net\nOutPath=\n[mynet]\nNetName=MyNet\nOwnAddr=2:1/1\n"
        "Process=Monday\nOutFile=X\n");
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(CFG->LOGFILE, "/var/log/q.log");
    EXPECT_EQ(CFG->LOGLEVEL, 5);
    EXPECT_EQ(CFG->MASTERDIR, "/nl/seg/");
    EXPECT_EQ(CFG->UPDATEDIR, "/nl/upd/");
    EXPECT_EQ(CFG->MAILDIR, "in/");
    EXPECT_EQ(CFG->NETMAIL, "F/mail/net/");
    EXPECT_EQ(CFG->NETNAME, "MyNet");
    EXPECT_EQ(p.console,
              ": error: missing key Bad in [GENERAL]: the folder of rejected updates\n"
              ":8: error: empty key OutPath in [GENERAL]: the folder of the compiled segment\n");
}

// Relative paths are taken from the configuration's folder.
TEST_F(ConfigTest, RelativePathsFromTheConfigurationsFolder) {
    // CFGDIR is set after the record is made and before parsing, so every relative path is taken
    // from it. "." stays as written ("/etc/quilt/./"), the Netmail kind letter stays in front of
    // the joined path, and Outbound splits into a path without a final "/" and a zone.
    testing::write_file(dir_.file("quilt.cfg"),
                        std::string(kGeneral) + "Outbound=outb,2\n[MYNET]\nOwnAddr=2:240/5\n"
                                                "Process=Monday\nOutFile=X\nProlog=pro.txt\n"
                                                "Epilog=/abs/epi.txt\nCreateBatch=out/x.bat\n");
    INI.DELINI();
    INI.INIT(dir_.file("quilt.cfg"));
    SECNAME = "MYNET";
    CFG = std::make_unique<TCfg>();
    CFG->CFGDIR = "/etc/quilt/";
    TCfgReport report;
    ASSERT_TRUE(PARSECFG(report));
    EXPECT_EQ(CFG->LOGFILE, "/etc/quilt/q.log");
    EXPECT_EQ(CFG->MASTERDIR, "/etc/quilt/./");
    EXPECT_EQ(CFG->UPDATEDIR, "/etc/quilt/upd/");
    EXPECT_EQ(CFG->NETMAIL, "F/etc/quilt/netmail/");
    EXPECT_EQ(CFG->OUTBOUND, "/etc/quilt/outb");
    EXPECT_EQ(CFG->OUTBOUNDZONE, 2);
    EXPECT_EQ(CFG->PROLOG, "/etc/quilt/pro.txt");
    EXPECT_EQ(CFG->EPILOG, "/abs/epi.txt");
    EXPECT_EQ(CFG->CREATEBATCH, "/etc/quilt/out/x.bat");
}

// Each case names the TCfg field it checks by a member pointer; the NetName cases check what an
// absent Type and an absent Submit give.
TEST_F(ConfigTest, SegmentWordsAndFlags) {
    struct Case {
        const char* line;
        std::uint8_t TCfg::*field;
        int expected;
    } cases[] = {
        {"Process=friday", &TCfg::PROCESSDAY, 5},
        {"NotifyErr=Yes, Crash", &TCfg::NOTIFYERR, 5},
        {"NotifyErr=yes intl killsent", &TCfg::NOTIFYERR, 11},
        {"NotifyOk=no", &TCfg::NOTIFYOK, 0},
        {"Type=Net", &TCfg::NLTYPE, 3},
        {"Type=Composite", &TCfg::NLTYPE, 0},
        {"Type=Region", &TCfg::NLTYPE, 2},
        {"NetName=x", &TCfg::NLTYPE, 5},  // absent TYPE: node
        {"Submit=2:123/0,crash,intl", &TCfg::SUBMIT, 7},
        {"Submit=2:123/0", &TCfg::SUBMIT, 1},
        {"Submit=2:123/0,hold", &TCfg::SUBMIT, 17},
        {"NetName=x", &TCfg::SUBMIT, 0},
    };
    for (const auto& c : cases) {
        // Process=Monday is added only when the case is not a Process line itself, so
        // "Process=friday" is the only day given.
        Parsed p = parse(std::string(kGeneral) + "[MYNET]\nOwnAddr=2:240/5\nOutFile=X\n" + c.line +
                         "\n" +
                         (std::string_view(c.line).rfind("Process", 0) != 0 ? "Process=Monday\n" : ""));
        ASSERT_TRUE(p.ok) << c.line << p.console;
        EXPECT_EQ((*CFG).*(c.field), c.expected) << c.line;
        // An empty console also proves that no warning was given.
        EXPECT_EQ(p.console, "") << c.line;
    }
}

// Every value outside its words, numbers or forms is an error on its line.
TEST_F(ConfigTest, ValuesThatCannotBeUsed) {
    // Values echoed in findings are partly upper-cased (FRI, PLEASE, CRSH) and partly kept as
    // written ("Whatever", "fast"), so each finding is matched as a whole.
    struct Case {
        const char* line;  // line 10 of the file
        const char* finding;
    } cases[] = {
        {"Process=Fri", "Invalid ProcessDay: FRI (a day name: Monday ... Sunday, in full)"},
        {"NotifyErr=yes please", "NotifyErr: unknown word \"PLEASE\""},
        {"Submit=2:99", "Submit: \"2:99\" is not a full address"},
        {"Submit=2:99/0,crsh", "Submit: unknown word \"CRSH\""},
        {"Type=Whatever", "Type: unknown word \"Whatever\""},
        {"Archive=RAR", "Invalid ARCHIVE: \"RAR\" (ZIP or NO)"},
        {"Standard=FTS5001", "Invalid STANDARD: \"FTS5001\" (FTS5000, or empty for the classic rules)"},
        {"MaxShrink=101", "MaxShrink: \"101\" is not a number from 0 to 100"},
        {"MaxShrink=ten", "MaxShrink: \"ten\" is not a number from 0 to 100"},
        {"AllowBaud=300,,2400", "AllowBaud: \"\" is not a speed from 1 to 65535"},
        {"AllowBaud=300,fast", "AllowBaud: \"fast\" is not a speed from 1 to 65535"},
        {"File=Hub,100,HUB100.UPD,2:240", "File: \"2:240\" is not a full address"},
        {"File=Hib,100,HUB100.UPD,2:240/100", "File: unknown part type \"Hib\""},
        {"File=Hub,x1,HUB100.UPD,2:240/100", "File: the part number \"x1\" is not a number"},
        {"File=Hub,100,,2:240/100", "File: no update file name"},
        {"File=Hub,100,HUB100.UPD,2:240/100,skip", "File: unknown word \"skip\" after the address"},
        {"File=NET,124,NET124.UPD", "File: no update file name"},
    };
    for (const auto& c : cases) {
        Parsed p = parse_segment(std::string(c.line) + "\n");
        EXPECT_FALSE(p.ok) << c.line;
        EXPECT_NE(p.console.find(":10: error: " + std::string(c.finding)), std::string::npos)
            << c.line << "\n" << p.console;
    }
    Parsed general = parse(std::string(kGeneral) + "LogLevel=9\nOutbound=outb,0\n[MYNET]\nOwnAddr=2:1/1\n"
                                                   "Process=Monday\nOutFile=X\n");
    EXPECT_NE(general.console.find(":9: error: LogLevel: \"9\" is not a number from 0 to 5"),
              std::string::npos) << general.console;
    EXPECT_NE(general.console.find(":10: error: Outbound zone: \"0\" is not a number"),
              std::string::npos) << general.console;
}

TEST_F(ConfigTest, NetmailKindAndLocation) {
    struct Case {
        const char* value;
        const char* finding;  // null: usable
    } cases[] = {
        {"Fnetmail", nullptr},
        {"Sarea/netmail.sqd", nullptr},
        {"H005hudson", nullptr},
        {"E0005ezy", nullptr},
        {"Jarea/jam/netmail", nullptr},
        {"Xnetmail", "Netmail: unknown kind letter \"X\" in \"Xnetmail\"; the letters are F (a folder "
                     "of *.msg files), S (Squish), J (JAM), H (Hudson), E (Ezycom)"},
        {"F", "Netmail: \"F\" names no location after the kind letter"},
        {"H005", "Netmail: \"H005\" names no location after the kind letter and the area number"},
    };
    for (const auto& c : cases) {
        Parsed p = parse("[GENERAL]\nLog=q.log\nMaster=.\nUpdate=upd\nBad=bad\nOutPath=out\n"
                         "MailDir=in\nNetmail=" + std::string(c.value) +
                         "\n[MYNET]\nOwnAddr=2:1/1\nProcess=Monday\nOutFile=X\n");
        EXPECT_EQ(p.ok, c.finding == nullptr) << c.value << p.console;
        if (c.finding) {
            EXPECT_NE(p.console.find(":8: error: " + std::string(c.finding)), std::string::npos)
                << c.value << "\n" << p.console;
        }
    }
}

// All three findings come from one parse and have no line, as the keys are absent.
TEST_F(ConfigTest, MissingOwnAddressProcessAndOutFile) {
    Parsed p = parse(std::string(kGeneral) + "[MYNET]\nNetName=x\n");
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.console.find(": error: no OwnAddr in [MYNET]"), std::string::npos) << p.console;
    EXPECT_NE(p.console.find(": error: no Process day in [MYNET]"), std::string::npos) << p.console;
    EXPECT_NE(p.console.find(": error: no OutFile in [MYNET]"), std::string::npos) << p.console;
}

// The point and the domain of OwnAddr are kept, and the domain comes back upper-cased; the Submit
// address keeps no trace of its flags.
TEST_F(ConfigTest, SubmitAddressAndOwnAddress) {
    ASSERT_TRUE(parse(std::string(kGeneral) +
                      "[MYNET]\nOwnAddr=2:240/5.1@fidonet\nSubmit=2:123/0,crash,intl\n"
                      "Process=Monday\nOutFile=X\n")
                    .ok);
    EXPECT_EQ(ADDR2STR(CFG->OWNADDR), "2:240/5.1@FIDONET");
    EXPECT_EQ(ADDR2STR(CFG->SUBMITADDR), "2:123/0");
}

// The list holds the first NUMBAUD rates; "$12C" is read as hex (300), and an empty value gives no
// rates.
TEST_F(ConfigTest, BaudRates) {
    struct Case {
        const char* value;
        std::vector<std::uint16_t> rates;
    } cases[] = {
        {"300,1200,2400", {300, 1200, 2400}},
        {"9600", {9600}},
        {"", {}},
        {" 14400 , $12C", {14400, 300}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(parse_segment(std::string("AllowBaud=") + c.value + "\n").ok) << c.value;
        std::vector<std::uint16_t> got(CFG->BAUD.begin(), CFG->BAUD.begin() + CFG->NUMBAUD);
        EXPECT_EQ(got, c.rates) << c.value;
    }
}

TEST_F(ConfigTest, FileEntries) {
    Parsed p = parse_segment(
        "File=NET,123,NET123.UPD,2:123/0\n"
        "File=hub, 100, hub100.txt, 2:123/100,skipcomments\n"
        "File=hub, 101, hub101.txt, 2:123/101, skipcomments\n");
    ASSERT_TRUE(p.ok) << p.console;
    // A blank before the word: it does not count, and a warning says so.
    EXPECT_NE(p.console.find(":12: warning: File: \" skipcomments\" has blanks around SKIPCOMMENTS"),
              std::string::npos) << p.console;
    ASSERT_EQ(CFG->NUMFILES, 3);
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
}

TEST_F(ConfigTest, DataAndFileRuns) {
    struct Case {
        const char* body;
        int numdata;
        int numfiles;
        bool ignored;  // a DATA or FILE line outside the runs is named
    } cases[] = {
        // a comment line does not break the run of DATA entries
        {"Data=a\n;note\nData=b\nFile=Net,1,A.UPD,1:1/1\n", 2, 1, false},
        // another key ends the DATA run; later DATA entries are ignored
        {"Data=a\nNetName=x\nData=b\nFile=Net,1,A.UPD,1:1/1\n", 1, 1, true},
        // FILE before every DATA: no data lines
        {"File=Net,1,A.UPD,1:1/1\nData=a\n", 0, 1, true},
        // FILE run ends at another key
        {"Data=a\nFile=Net,1,A.UPD,1:1/1\nTYPE=hub\nFile=Net,2,B.UPD,1:1/2\n", 1, 1, true},
        // DATA run reaching the section's end
        {"NetName=x\nData=a\nData=b\n", 2, 0, false},
        // neither
        {"NetName=x\n", 0, 0, false},
    };
    for (const auto& c : cases) {
        Parsed p = parse_segment(c.body);
        ASSERT_TRUE(p.ok) << c.body;
        // "is ignored" appears in the console only for a DATA or FILE line outside its run.
        EXPECT_EQ(p.console.find("is ignored") != std::string::npos, c.ignored) << c.body << p.console;
        EXPECT_EQ(CFG->NUMDATA, c.numdata) << c.body;
        EXPECT_EQ(CFG->NUMFILES, c.numfiles) << c.body;
    }
}

// The value ends at ';', the blank before it is dropped, and the leading comma is kept.
TEST_F(ConfigTest, DataValueEndsAtSemicolonAndIsKeptAsWritten) {
    ASSERT_TRUE(parse_segment("Data=,1,Sys,Town,Op,1-2-3,9600,CM ;x\n").ok);
    ASSERT_EQ(CFG->NUMDATA, 1);
    EXPECT_EQ(CFG->DATA[0], ",1,Sys,Town,Op,1-2-3,9600,CM");
}

// Data lines come before the File lines in one run each, so every entry counts toward its limit:
// 100 DATA lines, 100 FILE entries and 30 rates are kept. The surplus gives only warnings, and ok
// stays true.
TEST_F(ConfigTest, SurplusEntriesAreDroppedWithAWarning) {
    std::string body;
    for (int i = 0; i < 105; ++i) body += "Data=,"+ std::to_string(i) + ",S,T,O,1,9600\n";
    for (int i = 0; i < 101; ++i) body += "File=Net," + std::to_string(i) + ",F" + std::to_string(i) + ".UPD,1:1/1\n";
    std::string baud = "AllowBaud=";
    for (int i = 0; i < 32; ++i) baud += (i ? "," : "") + std::to_string(300 + i);
    Parsed p = parse_segment(baud + "\n" + body);
    ASSERT_TRUE(p.ok) << p.console;
    EXPECT_EQ(CFG->NUMDATA, 100);
    EXPECT_EQ(CFG->DATA[99], ",99,S,T,O,1,9600");
    EXPECT_EQ(CFG->NUMFILES, 100);
    EXPECT_EQ(CFG->FILES[99].UPD, "F99.UPD");
    EXPECT_EQ(CFG->NUMBAUD, 30);
    EXPECT_NE(p.console.find("Too many DATA lines"), std::string::npos);
    EXPECT_NE(p.console.find("Too many FILE entries"), std::string::npos);
    EXPECT_NE(p.console.find("Too many ALLOWBAUD rates"), std::string::npos);
}

// Case, a '-' in the name, blanks around the key or value and a trailing comment all select the
// same rule set, and line_rules carries it over from the record.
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
        Parsed p = parse_segment(std::string(c.line) + "\n");
        ASSERT_TRUE(p.ok) << c.line;
        EXPECT_EQ(p.console, "") << c.line;
        EXPECT_EQ(CFG->STANDARD, c.standard) << c.line;
        EXPECT_EQ(line_rules(*CFG).standard, c.standard) << c.line;
    }
}

// Each flag name is cut at its first ':' and upper-cased, and an empty name is skipped: ",," and
// ":y" give nothing, while "nc:" gives "NC".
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
        ASSERT_TRUE(parse_segment(std::string(c.line) + "\n").ok);
        EXPECT_EQ(CFG->ALLOWFLAGS, c.names) << c.line;
        const TLineRules rules = line_rules(*CFG);
        EXPECT_EQ(std::vector<std::string>(rules.allow_flags.begin(), rules.allow_flags.end()),
                  c.names);
    }
}

// Net maps to ENTRY_HOST, while Node and Composite map to ENTRY_NONE; for ENTRY_NONE the number is
// not checked.
TEST_F(ConfigTest, PartEntryByTypeAndNumber) {
    ASSERT_TRUE(parse_segment("AllowBaud=300,9600\n"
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
    // The section header and SECNAME are identical, yet the section is not found.
    EXPECT_FALSE(p.ok);
}

}  // namespace
}  // namespace quilt
