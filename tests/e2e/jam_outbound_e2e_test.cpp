// Receipts and the submission written by the real program into a JAM area,
// read back by a reader built from the format notes alone; and the
// submission handed straight to a BinkleyTerm-style outbound.
#include <filesystem>

#include "e2e_fixture.h"
#include "support/jamcheck.h"

namespace quilt::testing {
namespace {

namespace jc = jamcheck;

constexpr std::uint16_t k_oaddress = 0, k_daddress = 1, k_sender = 2, k_receiver = 3, k_msgid = 4,
                        k_subject = 6, k_pid = 7;
constexpr std::uint32_t k_local = 0x00000001, k_crash = 0x00000100, k_fileattach = 0x00002000,
                        k_netmail = 0x02000000;

class JamOutboundE2eTest : public E2eTest {
protected:
    void write_updates() {
        write_file(path("in/HUB100.UPD"), ",1,Sys,Town,Op,1-2-3,9600\r\n");
        write_file(path("in/HUB200.UPD"), ",2,Sys,Town,Op,1-2-3,9600,XYZ\r\n");
    }
    // The network segment MYNET of two hubs: `keys`, then the File lines.
    void configure_mynet(const Keys& keys, const Keys& general = {}) {
        Keys seg = {{"OutFile", "MYNET"}, {"Type", "Network"}};
        seg.insert(seg.end(), keys.begin(), keys.end());
        seg.emplace_back("File", "Hub,100,HUB100.UPD,2:240/100");
        seg.emplace_back("File", "Hub,200,HUB200.UPD,2:240/200");
        configure(seg, general);
    }
};

TEST_F(JamOutboundE2eTest, ReceiptsAndSubmissionInAJamArea) {
    std::filesystem::create_directories(path("jam"));
    configure_mynet({{"NotifyErr", "yes,crash"}, {"NotifyOk", "yes"}, {"Submit", "2:24/0,crash"}},
                    {{"Netmail", "J" + path("jam/netmail")}});
    write_updates();
    RunResult r = run({"MYNET", "/P"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(log().find("Couldn't"), std::string::npos) << log();

    const jc::Base base = jc::read_base(path("jam/netmail"), true);
    EXPECT_TRUE(base.problems.empty()) << ::testing::PrintToString(base.problems);
    ASSERT_EQ(base.msgs.size(), 3u);
    EXPECT_EQ(base.active_msgs, 3u);

    const jc::Msg& ok = base.msgs[0];
    EXPECT_EQ(ok.sub(k_sender), "Quillet/2 0.9beta6");
    EXPECT_EQ(ok.sub(k_receiver), "Coordinator");
    EXPECT_EQ(ok.sub(k_subject), "HUB100.UPD received: No errors");
    EXPECT_EQ(ok.sub(k_oaddress), "2:240/5");
    EXPECT_EQ(ok.sub(k_daddress), "2:240/100");
    EXPECT_EQ(ok.sub(k_msgid), "2:240/5 00000001");
    EXPECT_EQ(ok.sub(k_pid), "Quillet/2 0.9beta6");
    EXPECT_EQ(ok.attribute & (k_local | k_netmail | k_crash), k_local | k_netmail);
    EXPECT_EQ(ok.user_crc, jc::crc("coordinator"));  // the addressee, lower-cased
    // The body holds the text only: every control line went into a subfield.
    EXPECT_EQ(ok.body.find('\x01'), std::string::npos) << ok.body;
    EXPECT_NE(ok.body.find("has been received and processed without errors."), std::string::npos);

    const jc::Msg& err = base.msgs[1];
    EXPECT_EQ(err.sub(k_subject), "HUB200.UPD received: contained ERRORS!");
    EXPECT_EQ(err.sub(k_msgid), "2:240/5 00000002");
    EXPECT_EQ(err.attribute & k_crash, k_crash);
    EXPECT_NE(err.body.find("Line 1 > ,2,Sys,Town,Op,1-2-3,9600,XYZ\r"), std::string::npos) << err.body;
    EXPECT_NE(err.body.find("Error: Invalid flag: \"XYZ\"\r"), std::string::npos);

    // The submission names the segment by its path in the subject.
    const jc::Msg& sub = base.msgs[2];
    EXPECT_EQ(sub.sub(k_daddress), "2:24/0");
    EXPECT_EQ(sub.attribute & (k_fileattach | k_crash), k_fileattach | k_crash);
    const std::string subject = sub.sub(k_subject);
    EXPECT_EQ(subject.rfind(path("out/MYNET."), 0), 0u) << subject;
    EXPECT_TRUE(std::filesystem::exists(subject)) << subject;
}

TEST_F(JamOutboundE2eTest, SubmissionGoesIntoTheFlowFileWithoutNetmail) {
    std::filesystem::create_directories(path("outbound"));
    configure_mynet({{"NotifyErr", "no"}, {"NotifyOk", "no"}, {"Submit", "2:24/0,hold"}},
                    {{"Outbound", path("outbound")}});
    write_updates();
    RunResult r = run({"MYNET", "/P"});
    ASSERT_EQ(r.exit_code, 0) << r.out;

    // net 24 = 0x0018, node 0: hold flavour.
    const std::string flow = read_file(path("outbound/00180000.hlo"));
    std::string segment;
    for (const auto& e : std::filesystem::directory_iterator(path("out"))) segment = e.path().string();
    ASSERT_FALSE(segment.empty());
    EXPECT_EQ(flow, segment + "\n") << flow;  // one LF-terminated entry, no directive
    EXPECT_FALSE(std::filesystem::exists(path("outbound/00180000.bsy")));
    // No file-attach netmail, so that no tosser sends the file again.
    EXPECT_TRUE(std::filesystem::is_empty(path("netmail")));
    EXPECT_NE(log().find("attached through flow file \"" + path("outbound/00180000.hlo") + "\""),
              std::string::npos)
        << log();

    // A second submission of the same file adds no second line.
    r = run({"MYNET", "/P"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(path("outbound/00180000.hlo")), flow);
}

TEST_F(JamOutboundE2eTest, BusyFlagThatStaysIsLoggedAndTheRunGoesOn) {
    std::filesystem::create_directories(path("outbound"));
    configure_mynet({{"NotifyErr", "no"},
                     {"NotifyOk", "no"},
                     {"CreateBatch", "out/go.bat"},
                     {"CallBatch", "call"},
                     {"Submit", "2:24/0"}},
                    {{"Outbound", path("outbound")}});
    write_updates();
    write_file(path("outbound/00180000.bsy"), "");
    RunResult r = run_quilt({"MYNET", "/P"}, dir_.path(),
                            {{"QUILT", dir_.path()}, {"MSGID", ""}, {"QUILT_TRIES", "3"}, {"QUILT_TRYDELAY", "1"}});
    // The submission was not made: it stays pending for the next run.
    ASSERT_EQ(r.exit_code, 3) << r.out;
    EXPECT_NE(log().find("Could not attach"), std::string::npos) << log();
    EXPECT_FALSE(std::filesystem::exists(path("outbound/00180000.flo")));
    EXPECT_TRUE(std::filesystem::exists(path("mynet.pnd")));
    EXPECT_TRUE(std::filesystem::exists(path("out/go.bat")));  // the run went on
}

}  // namespace
}  // namespace quilt::testing
