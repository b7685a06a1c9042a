// The segment build, the batch file and the submission announcement, run on
// a configuration record in a temporary directory with the clock pinned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/quilt.h"
#include "app/segment.h"
#include "log/log.h"
#include "support/tempdir.h"
#include "util/generalp.h"

namespace quilt {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::uint16_t crc_of(std::string_view bytes) {
    return crc16_update(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The header line (without CR LF) and everything after its CR LF.
std::pair<std::string, std::string> split_header(const std::string& content) {
    std::size_t end = content.find("\r\n");
    if (end == std::string::npos) return {content, ""};
    return {content.substr(0, end), content.substr(end + 2)};
}

class SegmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        out = dir.file("out") + "/";
        upd = dir.file("upd") + "/";
        mkdir(out.c_str(), 0755);
        mkdir(upd.c_str(), 0755);
        CFG = std::make_unique<TCfg>();
        LH = 0;
        CFG->OUTPATH = out;
        CFG->UPDATEDIR = upd;
        CFG->OUTFILE = "NET123";
        CFG->NETNAME = "MyNet";
        CFG->NLTYPE = k_nl_composite;
        pin(1997, 3, 7, 5);  // Friday, day 66
    }
    void TearDown() override {
        if (LH != 0) CLOSELOG(LH);
        LH = 0;
        set_clock({});
        CFG.reset();
    }

    static void pin(std::uint16_t y, std::uint16_t m, std::uint16_t d, std::uint16_t wd,
                    std::uint16_t hour = 10) {
        set_clock([=] {
            TDateTimeRec t;
            t.YEAR = y, t.MONTH = m, t.DAY = d, t.DAYOFWEEK = wd, t.HOUR = hour;
            return t;
        });
    }
    void open_log() {
        LH = OPENLOG(1, dir.file("quilt.log"), "QUILT", "test");
        ASSERT_NE(LH, 0);
    }
    // True when the log holds a line with this level mark and text.
    bool logged(char mark, const std::string& text) const {
        std::istringstream in(read_file(dir.file("quilt.log")));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string tail = " QUILT " + text;
            if (line[0] == mark && line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                return true;
        }
        return false;
    }
    bool log_mentions(const std::string& text) const {
        return exists(dir.file("quilt.log")) &&
               read_file(dir.file("quilt.log")).find(text) != std::string::npos;
    }
    std::vector<std::string> out_entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(out))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    void add_part(const std::string& name, bool skip) {
        TUpdFile& f = CFG->FILES[CFG->NUMFILES++];
        f.UPD = name;
        f.SKIPCOMMENTS = skip;
    }

    TempDir dir;
    std::string out, upd;
};

TEST_F(SegmentTest, CompositeWithoutPiecesIsHeaderAndSeparator) {
    CREATEUPD();
    // Only the output file is left: no work file, no temporary file.
    ASSERT_EQ(out_entries(), std::vector<std::string>{"NET123.066"});
    EXPECT_EQ(read_file(out + "NET123.066"),
              ";A MyNet Nodelist for Friday, March 7, 1997 -- Day number 66 : 53117\r\n"
              ";A\r\n");
}

TEST_F(SegmentTest, CompositeBodyInOrderWithHeaderCrc) {
    write_file(dir.file("cpy"), "Copyright 1990-#### by #### MyNet\r\n;comment stays\r\n");
    write_file(dir.file("pro"), ";S prolog ####\r\n");
    write_file(dir.file("epi"), ";E end ####\r\n");
    CFG->COPYRIGHT = dir.file("cpy");
    CFG->PROLOG = dir.file("pro");
    CFG->EPILOG = dir.file("epi");
    CFG->DATA[0] = "Zone,2,Europe,Somewhere,Z_Coord,-Unpublished-,300";
    CFG->DATA[1] = "";             // empty: no line
    CFG->DATA[2] = "\x1A" "junk";  // begins with 0x1A: no line
    CFG->NUMDATA = 3;
    write_file(upd + "NET100.UPD", "; own comment\r\nHost,100,N100\r\n  ;indented stays\r\n");
    write_file(upd + "NET300.UPD", ";kept comment\r\nHost,300,Net ####\r\n");
    add_part("NET100.UPD", true);   // comments skipped
    add_part("NET200.UPD", false);  // missing: leaves no trace
    add_part("NET300.UPD", false);  // comments kept, "####" untouched
    CREATEUPD();

    auto [header, body] = split_header(read_file(out + "NET123.066"));
    EXPECT_EQ(body,
              "Copyright 1990-1997 by #### MyNet\r\n"  // first "####" only
              ";comment stays\r\n"
              ";S prolog ####\r\n"
              "Zone,2,Europe,Somewhere,Z_Coord,-Unpublished-,300\r\n"
              ";A\r\n"
              "Host,100,N100\r\n"
              "  ;indented stays\r\n"
              ";A\r\n"
              ";kept comment\r\n"
              "Host,300,Net ####\r\n"
              ";A\r\n"
              ";E end ####\r\n");
    EXPECT_EQ(header, ";A MyNet Nodelist for Friday, March 7, 1997 -- Day number 66 : " +
                          std::to_string(crc_of(body)));
}

TEST_F(SegmentTest, NonCompositeHasBodyOnly) {
    write_file(dir.file("cpy"), "Copyright ####\r\n");
    write_file(dir.file("pro"), ";S prolog\r\n");
    write_file(dir.file("epi"), ";E epilog\r\n");
    CFG->COPYRIGHT = dir.file("cpy");
    CFG->PROLOG = dir.file("pro");
    CFG->EPILOG = dir.file("epi");
    CFG->NLTYPE = k_nl_network;
    CREATEUPD();
    // No data lines and no parts: the separator alone.
    EXPECT_EQ(read_file(out + "NET123.066"), ";A\r\n");

    CFG->DATA[0] = "Host,123,MyNet";
    CFG->NUMDATA = 1;
    write_file(upd + "HUB.UPD", "Hub,10,H10\r\n");
    add_part("HUB.UPD", false);
    CREATEUPD();
    EXPECT_EQ(read_file(out + "NET123.066"), "Host,123,MyNet\r\n;A\r\nHub,10,H10\r\n;A\r\n");
}

TEST_F(SegmentTest, LineEndsLongLinesAndEndOfFileByte) {
    CFG->NLTYPE = k_nl_hub;
    const std::string longline(300, 'x');
    write_file(upd + "P.UPD", "first\n\nsecond\r\rthird\r\n" + longline + "TAIL\n" +
                                  "last\x1Aignored\r\nmore\r\n");
    add_part("P.UPD", false);
    CREATEUPD();
    EXPECT_EQ(read_file(out + "NET123.066"),
              ";A\r\n"
              "first\r\n"                            // LF only
              "second\r\n"                           // CR only; the blank line between dropped
              "third\r\n" +                          // CR LF
                  std::string(255, 'x') + "\r\n" +   // cut at 255, the rest of the line skipped
                  "last\r\n"                         // text before 0x1A; nothing after it
                  ";A\r\n");
}

TEST_F(SegmentTest, DayNumberYearAndFileName) {
    struct Case {
        std::uint16_t y, m, d, wd;
        const char* outfile;
        const char* file;
        const char* date;  // header text between "for " and " :"
    };
    const Case cases[] = {
        // 1 January: day 1, extension 001
        {2001, 1, 1, 1, "NET123", "NET123.001", "Monday, January 1, 2001 -- Day number 1"},
        // 31 December of a leap year: day 366
        {2000, 12, 31, 0, "NET123", "NET123.366", "Sunday, December 31, 2000 -- Day number 366"},
        // a two-digit year from the clock: 97 is 1997, 5 is 2005
        {97, 3, 7, 5, "NET123", "NET123.066", "Friday, March 7, 1997 -- Day number 66"},
        {5, 3, 7, 1, "NET123", "NET123.066", "Monday, March 7, 2005 -- Day number 66"},
        // OUTFILE with a dot is used unchanged
        {2025, 2, 14, 5, "NET123.LST", "NET123.LST", "Friday, February 14, 2025 -- Day number 45"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + std::string(" ") + c.date);
        std::filesystem::remove_all(out);
        mkdir(out.c_str(), 0755);
        pin(c.y, c.m, c.d, c.wd);
        CFG->OUTFILE = c.outfile;
        CREATEUPD();
        ASSERT_EQ(out_entries(), std::vector<std::string>{c.file});
        EXPECT_EQ(split_header(read_file(out + c.file)).first,
                  std::string(";A MyNet Nodelist for ") + c.date + " : 53117");
    }
}

TEST_F(SegmentTest, OutfileWithDotReplacesThePreviousFile) {
    CFG->OUTFILE = "NET123.LST";
    write_file(out + "NET123.LST", ";A previous segment\r\n");
    open_log();
    CREATEUPD();
    EXPECT_EQ(out_entries(), std::vector<std::string>{"NET123.LST"});
    EXPECT_EQ(split_header(read_file(out + "NET123.LST")).second, ";A\r\n");
    EXPECT_TRUE(logged('#', "created UPD " + out + "NET123.LST"));
}

// A body that comes out otherwise in the second pass than in the first (a
// file changed while the segment was built) would not match the CRC of its
// header: nothing is published and the previous segment stays. The kernel
// gives out a new random id at every read of the file used here.
TEST_F(SegmentTest, BodyThatChangesBetweenThePassesIsNotPublished) {
    open_log();
    CFG->OUTFILE = "NET123.LST";
    CFG->COPYRIGHT = "/proc/sys/kernel/random/uuid";
    write_file(out + "NET123.LST", "previous segment\r\n");
    CREATEUPD();
    EXPECT_EQ(read_file(out + "NET123.LST"), "previous segment\r\n");
    EXPECT_TRUE(logged('!', "Not publishing \"" + out +
                                "NET123.LST\": an update changed while it was read"));
    EXPECT_FALSE(log_mentions("created UPD"));
    EXPECT_EQ(out_entries(), std::vector<std::string>{"NET123.LST"});
}

// An OUTFILE ending in .tmp is a name like any other.
TEST_F(SegmentTest, OutfileEndingInTmp) {
    CFG->OUTFILE = "NET123.tmp";
    CFG->NLTYPE = k_nl_node;
    CFG->DATA[0] = "Host,1,X";
    CFG->NUMDATA = 1;
    CREATEUPD();
    EXPECT_EQ(read_file(out + "NET123.tmp"), "Host,1,X\r\n;A\r\n");
}

// A DATA line with the byte 0x1A inside goes out whole, and so does all that
// follows it; the CRC of the header is the CRC of that body.
TEST_F(SegmentTest, EndOfFileByteInsideADataLineCutsNothing) {
    CFG->DATA[0] = "Host,1,X\x1AY";
    CFG->NUMDATA = 1;
    write_file(upd + "NET100.UPD", "Host,100,N100\r\n");
    CFG->FILES[0].UPD = "NET100.UPD";
    CFG->NUMFILES = 1;
    CREATEUPD();
    const auto [header, body] = split_header(read_file(out + "NET123.066"));
    EXPECT_EQ(body, "Host,1,X\x1AY\r\n;A\r\nHost,100,N100\r\n;A\r\n");
    EXPECT_EQ(header.substr(header.rfind(' ') + 1), std::to_string(crc_of(body)));
}

TEST_F(SegmentTest, FailuresAreLoggedWithQuotedPaths) {
    open_log();
    // A missing copyright file is left out; the build goes on.
    CFG->COPYRIGHT = dir.file("nocpy");
    CREATEUPD();
    EXPECT_TRUE(logged('!', "Could not open \"" + dir.file("nocpy") + "\": not found"));
    EXPECT_TRUE(logged('#', "created UPD " + out + "NET123.066"));

    // The output cannot be created: nothing is created, nothing is left.
    CFG->OUTFILE = "sub/NET123.LST";
    CREATEUPD();
    EXPECT_TRUE(logged('!', "Could not open \"" + out + "sub/NET123.LST\": not found"));
    EXPECT_FALSE(log_mentions("created UPD " + out + "sub/"));
    EXPECT_EQ(out_entries(), std::vector<std::string>{"NET123.066"});
}

// The final name is taken by something a file cannot replace: the segment is
// not published, nothing follows, no temporary file is left.
TEST_F(SegmentTest, OutputThatCannotBePlacedEndsTheBuild) {
    open_log();
    CFG->OUTFILE = "NET123.LST";
    mkdir((out + "NET123.LST").c_str(), 0755);
    write_file(out + "NET123.LST/keep", "x");
    CFG->CREATEBATCH = dir.file("seg.bat");
    CFG->CALLBATCH = "SEGTOOL.CMD";
    CREATEUPD();
    EXPECT_TRUE(logged('!', "Could not close \"" + out + "NET123.LST\": invalid request"));
    EXPECT_FALSE(log_mentions("created UPD"));
    EXPECT_FALSE(exists(dir.file("seg.bat")));
    EXPECT_EQ(out_entries(), std::vector<std::string>{"NET123.LST"});
}

// A full disk (simulated by a file size limit, in a child process) while the
// work file or the output is written: the previous segment stays whole under
// its name and no success is logged.
TEST_F(SegmentTest, FullDiskNeverLeavesACutSegment) {
    CFG->OUTFILE = "NET123.LST";
    for (int i = 0; i < 40; ++i) CFG->DATA[i] = "Node," + std::to_string(10 + i) + std::string(40, 'n');
    CFG->NUMDATA = 40;
    const rlim_t body = 40 * (47 + 2) + 4;  // 40 data lines of 47 characters, ";A"
    struct Case {
        rlim_t limit;
        const char* failing;  // the file whose close fails
    };
    const Case cases[] = {
        {body / 2, "NET123.LST"},  // the body is cut
        {body, "NET123.LST"},      // the body fits, the output with its header does not
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        write_file(out + "NET123.LST", "previous segment\r\n");
        std::filesystem::remove(dir.file("quilt.log"));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            LH = OPENLOG(1, dir.file("quilt.log"), "QUILT", "test");
            rlimit lim{c.limit, c.limit};
            if (LH == 0 || setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
            CREATEUPD();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(read_file(out + "NET123.LST"), "previous segment\r\n");
        EXPECT_TRUE(logged('!', "Could not close \"" + out + c.failing + "\": disk full"));
        EXPECT_FALSE(log_mentions("created UPD"));
        EXPECT_EQ(out_entries(), std::vector<std::string>{"NET123.LST"});
    }
}

// The current standard asks for the header line on every segment, with the
// day number in three digits and the CRC in five; the classic rules keep it
// to composite lists and write both numbers without leading zeros.
TEST_F(SegmentTest, HeaderLineByRuleSet) {
    CFG->DATA[0] = "Host,31,My_Net,Town,Op,1-2-3,9600";  // gives the body CRC 3
    CFG->NUMDATA = 1;
    const std::string body = "Host,31,My_Net,Town,Op,1-2-3,9600\r\n;A\r\n";
    ASSERT_EQ(crc_of(body), 3);
    const std::string date = ";A MyNet Nodelist for Friday, March 7, 1997 -- Day number ";
    struct Case {
        TStandard standard;
        std::uint8_t type;
        std::string header;  // empty: none
    };
    const Case cases[] = {
        {STD_CLASSIC, k_nl_composite, date + "66 : 3"},
        {STD_CLASSIC, k_nl_network, ""},
        {STD_FTS5000, k_nl_composite, date + "066 : 00003"},
        {STD_FTS5000, k_nl_network, date + "066 : 00003"},
        {STD_FTS5000, k_nl_node, date + "066 : 00003"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        CFG->STANDARD = c.standard;
        CFG->NLTYPE = c.type;
        CREATEUPD();
        EXPECT_EQ(read_file(out + "NET123.066"),
                  c.header.empty() ? body : c.header + "\r\n" + body);
    }
    // Day 1 and a CRC of five digits, with no segment before it.
    std::filesystem::remove(out + "NET123.066");
    pin(2001, 1, 1, 1);
    CFG->NUMDATA = 0;
    CFG->NLTYPE = k_nl_hub;
    CFG->STANDARD = STD_FTS5000;
    CREATEUPD();
    EXPECT_EQ(read_file(out + "NET123.001"),
              ";A MyNet Nodelist for Monday, January 1, 2001 -- Day number 001 : 53117\r\n;A\r\n");
}

// The texts of the log's error lines, in order.
std::vector<std::string> error_lines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto at = line.find(" QUILT ");
        if (!line.empty() && line[0] == '!' && at != std::string::npos)
            out.push_back(line.substr(at + 7));
    }
    return out;
}

// Under the current standard the coordinator's own DATA lines are checked as
// the segment is built; each finding is logged with its line, and the lines
// go into the segment as they stand.
TEST_F(SegmentTest, DataLinesAreCheckedUnderTheStandard) {
    open_log();
    CFG->NLTYPE = k_nl_network;
    const char* const data[] = {
        "Host,123,My_Net,Town,Op,1-2-3,9600,CM",
        ",1,Node,Town,Op,Unpublished,9600,FAX",
        "",  // no line, no check
        ",1,Again,Town,Op,1-2-3,9600",
    };
    for (const char* d : data) CFG->DATA[CFG->NUMDATA++] = d;
    const std::string body =
        "Host,123,My_Net,Town,Op,1-2-3,9600,CM\r\n"
        ",1,Node,Town,Op,Unpublished,9600,FAX\r\n"
        ",1,Again,Town,Op,1-2-3,9600\r\n"
        ";A\r\n";

    CREATEUPD();  // classic rules: nothing is checked
    EXPECT_EQ(read_file(out + "NET123.066"), body);
    EXPECT_EQ(error_lines(read_file(dir.file("quilt.log"))), std::vector<std::string>{});

    CFG->STANDARD = STD_FTS5000;
    CREATEUPD();
    EXPECT_EQ(split_header(read_file(out + "NET123.066")).second, body);
    EXPECT_EQ(error_lines(read_file(dir.file("quilt.log"))),
              (std::vector<std::string>{
                  "DATA line 2 > ,1,Node,Town,Op,Unpublished,9600,FAX",
                  "Error: Invalid phonenumber: \"Unpublished\"",
                  "DATA line 2 > ,1,Node,Town,Op,Unpublished,9600,FAX",
                  "Error: Invalid flag: \"FAX\"",
                  "DATA line 4 > ,1,Again,Town,Op,1-2-3,9600",
                  "Error: Duplicate number: \"1\"",
              }));
    EXPECT_TRUE(logged('#', "created UPD " + out + "NET123.066"));

    // The segment's ALLOWFLAGS and ALLOWBAUD count here too.
    std::filesystem::remove(dir.file("quilt.log"));
    CLOSELOG(LH);
    open_log();
    CFG->ALLOWFLAGS = {"FAX"};
    CFG->DATA[1] = ",2,Node,Town,Op,1-2-3,600,FAX";
    CFG->BAUD[0] = 600;
    CFG->NUMBAUD = 1;
    CFG->DATA[3] = ",3,Again,Town,Op,1-2-3,600";
    CFG->DATA[0] = "Host,123,My_Net,Town,Op,1-2-3,600,CM";
    CREATEUPD();
    EXPECT_EQ(error_lines(read_file(dir.file("quilt.log"))), std::vector<std::string>{});
}

// A byte-order mark at the start of a piece is not copied into the segment;
// the filed update keeps it.
TEST_F(SegmentTest, ByteOrderMarkOfAPieceIsDropped) {
    write_file(dir.file("cpy"), "\xEF\xBB\xBF;S Copyright ####\r\n");
    CFG->COPYRIGHT = dir.file("cpy");
    const std::string update = "\xEF\xBB\xBFHub,10,H10\n,11,N\n";
    write_file(upd + "P.UPD", update);
    add_part("P.UPD", false);
    CREATEUPD();
    EXPECT_EQ(split_header(read_file(out + "NET123.066")).second,
              ";S Copyright 1997\r\n;A\r\nHub,10,H10\r\n,11,N\r\n;A\r\n");
    EXPECT_EQ(read_file(upd + "P.UPD"), update);
}

// Before a segment replaces the previous one it is compared with it: one
// from which a part's own entry (by the part's type and number) would be
// gone, or whose node lines would fall by more than MAXSHRINK percent, is
// held back and the previous segment stays, unless forced.
TEST_F(SegmentTest, GuardHoldsASegmentThatWouldLoseAPartOrShrink) {
    const std::string hub100 = "Hub,100,A\r\n,101,A\r\n,102,A\r\n,103,A\r\n,104,A\r\n";
    const std::string net200 = "Host,200,B\r\n,1,B\r\n,2,B\r\n,3,B\r\n,4,B\r\n";
    const std::string net200_short = "Host,200,B\r\n,1,B\r\n,2,B\r\n";
    const std::string both = ";A\r\n" + hub100 + ";A\r\n" + net200 + ";A\r\n";
    struct Case {
        const char* what;
        std::string previous;
        std::string net200_update;  // empty: none filed
        std::uint8_t max_shrink;
        bool force;
        const char* held;  // the reason logged, or nullptr when published
    };
    const Case cases[] = {
        {"the same parts", both, net200, 10, false, nullptr},
        {"a part's entry gone", both, "", 100, false, "part Host 200 (NET200.UPD) would be missing"},
        {"the entry written otherwise", ";A\r\n" + hub100 + "HOST, 200 ,B\r\n", "", 100, false,
         "part Host 200 (NET200.UPD) would be missing"},
        {"a node line like an entry", ";A\r\n" + hub100 + ",200,B\r\nHub,200,B\r\n", "", 100, false,
         nullptr},
        {"an entry the previous segment lacked", ";A\r\n" + hub100 + ";A\r\n", "", 10, false, nullptr},
        {"shrinking beyond the limit", both, net200_short, 10, false,
         "its node lines would fall from 10 to 8 (by 20.0%, more than MaxShrink 10%)"},
        {"shrinking to the limit", both, net200_short, 20, false, nullptr},
        {"growing", ";A\r\n" + hub100, net200, 0, false, nullptr},
        {"forced", both, "", 10, true, nullptr},
    };
    CFG->OUTFILE = "NET123.LST";
    CFG->NLTYPE = k_nl_network;
    add_part("HUB100.UPD", false);
    CFG->FILES[0].TYP = k_nl_hub, CFG->FILES[0].PARTADDR = 100;
    add_part("NET200.UPD", false);
    CFG->FILES[1].TYP = k_nl_network, CFG->FILES[1].PARTADDR = 200;
    write_file(upd + "HUB100.UPD", hub100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir.file("quilt.log"));
        open_log();
        std::filesystem::remove(upd + "NET200.UPD");
        if (!c.net200_update.empty()) write_file(upd + "NET200.UPD", c.net200_update);
        write_file(out + "NET123.LST", c.previous);
        CFG->MAXSHRINK = c.max_shrink;
        FORCE = c.force;
        const std::uint32_t undone = undone_count();
        const TBuildResult r = CREATEUPD();
        FORCE = false;
        CLOSELOG(LH);
        LH = 0;
        const std::string expected = ";A\r\n" + hub100 + ";A\r\n" + c.net200_update +
                                     (c.net200_update.empty() ? "" : ";A\r\n");
        EXPECT_EQ(r.published, c.held == nullptr);
        EXPECT_EQ(read_file(out + "NET123.LST"), c.held ? c.previous : expected);
        EXPECT_EQ(undone_count() - undone, c.held ? 1u : 0u);
        if (c.held) {
            EXPECT_TRUE(logged('!', "Not publishing \"" + out + "NET123.LST\": " + c.held))
                << read_file(dir.file("quilt.log"));
            EXPECT_TRUE(logged('!', "The previous segment \"" + out +
                                        "NET123.LST\" stays; /F publishes the new one anyway"));
        }
        EXPECT_EQ(log_mentions("as forced by /F; it would be held: part Host 200 (NET200.UPD) would "
                               "be missing; its node lines would fall from 10 to 5"),
                  c.force);
        EXPECT_EQ(logged('!', "No accepted update of part Host 200 (NET200.UPD)"),
                  c.net200_update.empty());
    }
}

TEST_F(SegmentTest, BatchLine) {
    struct Case {
        std::uint16_t y, m, d, wd;
        const char* updname;
        std::uint16_t day;
        const char* line;
    };
    const Case cases[] = {
        // 14 February, a week back is 7 February (day 38)
        {2025, 2, 14, 5, "/nl/out/NET123.045", 45, "SEGTOOL.CMD /nl/out/NET123 no-diff 0 4 5 0 3 8"},
        // 3 January after a leap year: 27 December is day 362
        {2001, 1, 3, 3, "/nl/out/NET123.003", 3, "SEGTOOL.CMD /nl/out/NET123 no-diff 0 0 3 3 6 2"},
        // 3 January after a common year: day 361
        {2002, 1, 3, 4, "/nl/out/NET123.003", 3, "SEGTOOL.CMD /nl/out/NET123 no-diff 0 0 3 3 6 1"},
        // day 366; an extension of OUTFILE's own goes too
        {2000, 12, 31, 0, "/nl/NET123.LST", 366, "SEGTOOL.CMD /nl/NET123 no-diff 3 6 6 3 5 9"},
    };
    open_log();
    CFG->CREATEBATCH = dir.file("seg.bat");
    CFG->CALLBATCH = "SEGTOOL.CMD";
    write_file(dir.file("seg.bat"), "previous batch line with more bytes than the new\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        pin(c.y, c.m, c.d, c.wd);
        DOBATCH(c.updname, c.day);
        EXPECT_EQ(read_file(dir.file("seg.bat")), std::string(c.line) + "\r\n");
    }
    EXPECT_TRUE(logged(':', "created batch " + dir.file("seg.bat")));

    // The batch file cannot be created.
    CFG->CREATEBATCH = dir.file("missing/seg.bat");
    DOBATCH("/nl/NET123.045", 45);
    EXPECT_TRUE(logged('!', "Could not open \"" + dir.file("missing/seg.bat") + "\": not found"));
    EXPECT_FALSE(log_mentions("created batch " + dir.file("missing")));

    // A FIFO or a directory under the name is not a file to replace: it is
    // refused at once and stays.
    ASSERT_EQ(mkfifo(dir.file("fifo.bat").c_str(), 0644), 0);
    mkdir(dir.file("dir.bat").c_str(), 0755);
    for (const char* name : {"fifo.bat", "dir.bat"}) {
        CFG->CREATEBATCH = dir.file(name);
        DOBATCH("/nl/NET123.045", 45);
        EXPECT_TRUE(logged('!', "Could not open \"" + dir.file(name) + "\": not a regular file"));
    }
    EXPECT_TRUE(std::filesystem::is_fifo(dir.file("fifo.bat")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("dir.bat")));
}

TEST_F(SegmentTest, BuildWritesBatchOnlyWithBothSettings) {
    struct Case {
        const char* create;
        const char* call;
        bool written;
    };
    const Case cases[] = {
        {"seg.bat", "SEGTOOL.CMD", true},
        {"seg.bat", "", false},           // no command
        {"", "SEGTOOL.CMD", false},       // no batch file name
    };
    pin(2001, 1, 3, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.create) + "|" + c.call);
        std::filesystem::remove(dir.file("seg.bat"));
        CFG->CREATEBATCH = *c.create ? dir.file(c.create) : "";
        CFG->CALLBATCH = c.call;
        CREATEUPD();
        ASSERT_EQ(exists(dir.file("seg.bat")), c.written);
        if (c.written) {
            EXPECT_EQ(read_file(dir.file("seg.bat")),
                      "SEGTOOL.CMD " + out + "NET123 no-diff 0 0 3 3 6 2\r\n");
        }
    }
}

TEST_F(SegmentTest, SubmissionOnlyWithSubmitBit) {
    open_log();
    CFG->NETMAIL = "Q/nowhere/";  // no such kind of area: the message is dropped
    CFG->SUBMITADDR.ZONE = 2, CFG->SUBMITADDR.NET = 100;
    CFG->SUBMIT = k_flag_crash;  // flags without bit 1: no submission
    CREATEUPD();
    EXPECT_FALSE(log_mentions("submitting"));

    CFG->SUBMIT = k_flag_yes;
    CREATEUPD();
    EXPECT_TRUE(logged(':', "submitting " + out + "NET123.066 to 2:100/0"));
    EXPECT_TRUE(logged('!', "Invalid type for netmail area!"));
}

}  // namespace
}  // namespace quilt
