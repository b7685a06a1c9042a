// The segment build from end to end, with the clock pinned by faketime: the
// segment file and its header, the submission netmail and the batch file.
#include <filesystem>

#include "e2e_fixture.h"
#include "util/binio.h"
#include "util/generalp.h"

namespace quilt::testing {
namespace {

std::uint16_t crc_of(std::string_view bytes) {
    return crc16_update(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

class SegmentE2eTest : public E2eTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(has_faketime()) << "faketime is not installed (scripts/deps.sh faketime)";
        E2eTest::SetUp();
    }
    RunResult run_at(const std::string& when, const std::string& sw = "/P") {
        return run_quilt_at(when, {"MYNET", sw}, dir_.path(),
                            {{"QUILT", dir_.path()}, {"MSGID", ""}});
    }
    std::vector<std::string> out_entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path("out")))
            names.push_back(e.path().filename().string());
        return names;
    }
};

// The pieces of a composite segment, two parts (one skipping its comments,
// one missing) and the header for Friday 18 December 2026, day 352.
TEST_F(SegmentE2eTest, CompositeSegmentOnAPinnedDate) {
    write_file(path("cpy.txt"), "Copyright 1990-#### MyNet ####\r\n");
    write_file(path("pro.txt"), ";S Prolog ####\n");
    write_file(path("epi.txt"), ";E Epilog\r\n\x1A");
    write_file(path("upd/HUB100.UPD"), ";own comment\r\nHub,100,Hub_Hundred\r\n ;kept\r\n");
    configure({{"OutFile", "NET123"},
               {"Type", "Composite"},
               {"NetName", "MyNet"},
               {"Copyright", "cpy.txt"},
               {"Prolog", "pro.txt"},
               {"Epilog", "epi.txt"},
               {"Data", "Host,240,My_Net"},
               {"File", "Hub,100,HUB100.UPD,2:240/100,SKIPCOMMENTS"},
               {"File", "Hub,200,HUB200.UPD,2:240/200"}});
    RunResult r = run_at("2026-12-18 10:00:00");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Day #352"), std::string::npos) << r.out;
    ASSERT_EQ(out_entries(), std::vector<std::string>{"NET123.352"});

    const std::string content = read_file(path("out/NET123.352"));
    const std::size_t eol = content.find("\r\n");
    ASSERT_NE(eol, std::string::npos);
    const std::string header = content.substr(0, eol);
    const std::string body = content.substr(eol + 2);
    EXPECT_EQ(body,
              "Copyright 1990-2026 MyNet ####\r\n"
              ";S Prolog ####\r\n"
              "Host,240,My_Net\r\n"
              ";A\r\n"
              "Hub,100,Hub_Hundred\r\n"
              " ;kept\r\n"
              ";A\r\n"
              ";E Epilog\r\n");
    EXPECT_EQ(header, ";A MyNet Nodelist for Friday, December 18, 2026 -- Day number 352 : " +
                          std::to_string(crc_of(body)));
    EXPECT_NE(log().find("created UPD out/NET123.352"), std::string::npos) << log();
}

TEST_F(SegmentE2eTest, NonCompositeSegmentHasNoHeader) {
    write_file(path("cpy.txt"), "Copyright ####\r\n");
    write_file(path("upd/HUB100.UPD"), "Hub,100,Hub_Hundred\r\n");
    configure({{"OutFile", "NET123"},
               {"Type", "Net"},
               {"NetName", "MyNet"},
               {"Copyright", "cpy.txt"},
               {"File", "Hub,100,HUB100.UPD,2:240/100"}});
    // 1 January 2025 is a Wednesday: /T never builds.
    RunResult r = run_at("2025-01-01 09:00:00", "/T");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(out_entries().empty());

    r = run_at("2025-01-01 09:00:00");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(path("out/NET123.001")), ";A\r\nHub,100,Hub_Hundred\r\n;A\r\n");
}

// 3 January 2025, after the leap year 2024: the submission names the file
// and attaches it; the batch line looks back to 27 December, day 362.
TEST_F(SegmentE2eTest, SubmissionAndBatchFileOnThirdOfJanuary) {
    configure({{"OutFile", "NET123"},
               {"Type", "Composite"},
               {"NetName", "MyNet"},
               {"Submit", "2:24/0,crash"},
               {"CreateBatch", "seg.bat"},
               {"CallBatch", "SEGTOOL.CMD"}});
    RunResult r = run_at("2025-01-03 10:00:00");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    ASSERT_TRUE(exists(path("out/NET123.003")));

    EXPECT_EQ(read_file(path("seg.bat")), "SEGTOOL.CMD out/NET123 no-diff 0 0 3 3 6 2\r\n");

    const std::vector<int> numbers = fido_numbers(path("netmail"));
    ASSERT_EQ(numbers.size(), 1u);
    const std::string msgfile = path("netmail/" + std::to_string(numbers[0]) + ".msg");
    RawFidoMsg m;
    ASSERT_TRUE(read_raw_fido(msgfile, m));
    EXPECT_EQ(m.subject, path("out/NET123.003"));  // the full path, for the mailer
    EXPECT_EQ(m.to, "Coordinator");
    EXPECT_EQ(m.dest_net, 24);
    EXPECT_EQ(m.dest_node, 0);
    // Attribute word at offset 186 of the header: file attach (0x0010) and
    // crash (0x0002) are set.
    const std::string raw = read_file(msgfile);
    ASSERT_GE(raw.size(), 190u);
    const std::uint16_t attr = binio::get16(reinterpret_cast<const unsigned char*>(raw.data()) + 186);
    EXPECT_EQ(attr & 0x0010, 0x0010);
    EXPECT_EQ(attr & 0x0002, 0x0002);
    // Kludge lines only: no body, no tear line.
    for (const std::string& line : m.lines) {
        if (line.empty()) continue;
        EXPECT_EQ(line[0], '\x01') << line;
    }
    EXPECT_NE(m.text.find("\x01PID: Quillet/2 0.9beta6"), std::string::npos);
    EXPECT_NE(log().find("submitting " + path("out/NET123.003") + " to 2:24/0"), std::string::npos) << log();
    EXPECT_NE(log().find("created batch seg.bat"), std::string::npos) << log();
}

// Under the current standard a network segment carries the header line too,
// with the day number in three digits and the CRC in five; the coordinator's
// own data lines are checked and their findings logged, and they go into the
// segment as they stand.
TEST_F(SegmentE2eTest, NetworkSegmentUnderTheStandard) {
    write_file(path("upd/HUB100.UPD"),
               "\xEF\xBB\xBFHub,100,Hub_Hundred,Town,Ann,1-555-0100,9600\n");
    configure({{"OutFile", "NET240"},
               {"Type", "Net"},
               {"NetName", "MyNet"},
               {"Standard", "FTS5000"},
               {"Data", "Host,240,My_Net,Town,Op,1-555-0001,9600,CM,IBN"},
               {"Data", ",1,My_Node,Town,Op,1-555-0002,57600,CM"},
               {"File", "Hub,100,HUB100.UPD,2:240/100"}});
    RunResult r = run_at("2025-01-03 10:00:00");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string body =
        "Host,240,My_Net,Town,Op,1-555-0001,9600,CM,IBN\r\n"
        ",1,My_Node,Town,Op,1-555-0002,57600,CM\r\n"
        ";A\r\n"
        "Hub,100,Hub_Hundred,Town,Ann,1-555-0100,9600\r\n"
        ";A\r\n";
    std::string crc = std::to_string(crc_of(body));
    crc.insert(0, 5 - crc.size(), '0');
    EXPECT_EQ(read_file(path("out/NET240.003")),
              ";A MyNet Nodelist for Friday, January 3, 2025 -- Day number 003 : " + crc +
                  "\r\n" + body);
    const std::string text = log();
    EXPECT_NE(text.find(" QUILT DATA line 2 > ,1,My_Node,Town,Op,1-555-0002,57600,CM\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find(" QUILT Error: Invalid baudrate: \"57600\"\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("DATA line 1"), std::string::npos) << text;
}

}  // namespace
}  // namespace quilt::testing

namespace quilt::testing {
namespace {

// Whether a run builds: the process day, unless /P (always) or /T (never)
// says otherwise, in either case and with / or -, before or after the section
// name. A command line that is not understood does nothing at all, not even
// on the process day.
TEST_F(SegmentE2eTest, ProcessDayAndSwitch) {
    configure({{"OutFile", "NET123.LST"},
               {"Type", "Net"},
               {"Process", "Friday"},
               {"Data", ",1,Sys,Town,Op,1-2-3,9600"}});
    const char* const friday = "2026-12-18 10:00:00";
    const char* const thursday = "2026-12-17 10:00:00";
    struct Case {
        const char* when;
        std::vector<std::string> args;
        int exit_code;
        bool builds;
    } cases[] = {
        {friday, {"MYNET"}, 0, true},             // no switch: the day decides
        {friday, {"MYNET", "/t"}, 0, false},      // suppressed
        {friday, {"-T", "MYNET"}, 0, false},      // before the section name
        {thursday, {"MYNET"}, 0, false},
        {thursday, {"MYNET", "/F"}, 0, false},    // /F forces publishing, not a build
        {thursday, {"MYNET", "-P"}, 0, true},     // forced
        {thursday, {"/p", "MYNET"}, 0, true},
        {friday, {"MYNET", "/X"}, 1, false},      // unknown switch
        {friday, {"MYNET", "/PX"}, 1, false},     // matched whole
        {friday, {"MYNET", "xp"}, 1, false},      // a second section name
        {friday, {"MYNET", "/"}, 1, false},
        {friday, {"MYNET", "/P", "extra"}, 1, false},
        {friday, {"MYNET", "/P", "/T"}, 1, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " " + a;
        SCOPED_TRACE(c.when + shown);
        std::filesystem::remove(path("out/NET123.LST"));
        RunResult r = run_quilt_at(c.when, c.args, dir_.path(), {{"QUILT", dir_.path()}});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
        EXPECT_EQ(exists(path("out/NET123.LST")), c.builds);
    }
}

}  // namespace
}  // namespace quilt::testing
