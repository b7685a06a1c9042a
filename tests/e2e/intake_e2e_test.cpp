// Update intake from end to end: checking, receipts and filing.
#include <random>

#include "e2e_fixture.h"

namespace quilt::testing {
namespace {

// Fixture for intake runs: configure_hubs sets up two parts, HUB100 reported to 2:240/100 and
// HUB200 to 2:240/200, and body and kludges split the lines of a receipt.
class IntakeE2eTest : public E2eTest {
protected:
    // The parts HUB100 and HUB200 with the receipts as given, and the
    // [GENERAL] keys `general`.
    void configure_hubs(const std::string& notify_err = "yes", const std::string& notify_ok = "yes",
                        const Keys& general = {}) {
        // Process is not named here, so configure() adds Process=Monday and the default OwnAddr
        // 2:240/5. That OwnAddr is the origin checked as orig_node 5.
        configure({{"OutFile", "MYNET"},
                   {"NotifyErr", notify_err},
                   {"NotifyOk", notify_ok},
                   {"File", "Hub,100,HUB100.UPD,2:240/100"},
                   {"File", "Hub,200,HUB200.UPD,2:240/200"}},
                  general);
    }
    // The body of a message: its lines after the kludge lines.
    static std::vector<std::string> body(const RawFidoMsg& m) {
        std::vector<std::string> out;
        for (const auto& l : m.lines) {
            // A line counts as body when it is empty or does not start with the \x01 kludge mark.
            // Empty lines are kept, because receipts use them to separate findings.
            if (l.empty() || l[0] != '\x01') out.push_back(l);
        }
        return out;
    }
    static std::vector<std::string> kludges(const RawFidoMsg& m) {
        std::vector<std::string> out;
        for (const auto& l : m.lines) {
            // The \x01 mark is removed, so the results compare against plain text such as "MSGID:
            // ...".
            if (!l.empty() && l[0] == '\x01') out.push_back(l.substr(1));
        }
        return out;
    }
};

// kClean holds a hub line and a node line, and both pass the check.
const char* const kClean = "Hub,100,Hub_Hundred,Town,Ann,1-555-0200,9600,CM,XA\r\n,101,Node,Town,Bob,1-2-3,2400\r\n";

TEST_F(IntakeE2eTest, CleanUpdateGetsOkReceiptAndIsAccepted) {
    configure_hubs();
    write_file(path("in/HUB100.UPD"), kClean);
    RunResult r = run({"MYNET", "/T"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(exists(path("in/HUB100.UPD")));
    EXPECT_EQ(read_file(path("upd/HUB100.UPD")), kClean);
    auto msgs = messages();
    ASSERT_EQ(msgs.size(), 1u);
    const RawFidoMsg& m = msgs[0];
    EXPECT_EQ(m.from, "Quillet/2 0.9beta6");
    EXPECT_EQ(m.to, "Coordinator");
    EXPECT_EQ(m.subject, "HUB100.UPD received: No errors");
    EXPECT_EQ(m.dest_net, 240);
    EXPECT_EQ(m.dest_node, 100);
    EXPECT_EQ(m.orig_node, 5);
    // When NotifyOk is a plain "yes", the only attribute set is 0x0100.
    EXPECT_EQ(m.attr, 0x0100);  // local only
    // With no msgid.dat present the first serial is 1. Afterwards msgid.dat holds 2, the next
    // serial to be used.
    EXPECT_EQ(kludges(m), (std::vector<std::string>{"MSGID: 2:240/5 00000001", "PID: Quillet/2 0.9beta6"}));
    EXPECT_EQ(body(m), (std::vector<std::string>{
                           "Your nodelist update, HUB100.UPD, has been received and processed without errors.",
                           "--- Quillet/2 0.9beta6"}));
    EXPECT_EQ(read_file(path("msgid.dat")), "2\r\n");
    const std::string text = log();
    EXPECT_NE(text.find(": "), std::string::npos);
    EXPECT_NE(text.find("Found \"in/HUB100.UPD\" (2:240/100)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("sending OK-receipt to 2:240/100\n"), std::string::npos);
}

TEST_F(IntakeE2eTest, ErrorsAreListedInOneReceiptAndTheUpdateIsRejected) {
    // The options after "yes" add the crash flag 0x0002 and the kill/sent flag 0x0080 to error
    // receipts.
    configure_hubs("yes, crash, killsent");
    const std::string upd =
        ";S comment\r\n"
        "Hubb,100,Sys,Town,Op,1-2-3,9600,CM\r\n"
        "\r\n"
        ",7,Sys,Town,Op,1-2-3,9600,CM,XYZ,,V32B\r\n";
    write_file(path("in/HUB100.UPD"), upd);
    RunResult r = run({"MYNET", "/T"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(path("bad/HUB100.UPD")), upd);
    EXPECT_FALSE(exists(path("upd/HUB100.UPD")));
    auto msgs = messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].subject, "HUB100.UPD received: contained ERRORS!");
    EXPECT_EQ(msgs[0].attr, 0x0100 | 0x0002 | 0x0080);  // local, crash, kill/sent
    EXPECT_EQ(body(msgs[0]), (std::vector<std::string>{
                                 "Your nodelist update, HUB100.UPD, contained the following mistakes: ",
                                 "",
                                 "Line 2 > Hubb,100,Sys,Town,Op,1-2-3,9600,CM",
                                 "Error: Invalid type: \"HUBB\"",
                                 "",
                                 "Line 3 > ",
                                 "Warning: empty line",
                                 "",
                                 "Line 4 > ,7,Sys,Town,Op,1-2-3,9600,CM,XYZ,,V32B",
                                 "Error: Invalid flag: \"XYZ\"",
                                 "",
                                 "Line 4 > ,7,Sys,Town,Op,1-2-3,9600,CM,XYZ,,V32B",
                                 "Error: Empty flag",
                                 "",
                                 "",
                                 "--- Quillet/2 0.9beta6",
                             }));
    EXPECT_NE(log().find("sending ERROR-receipt to 2:240/100\n"), std::string::npos);
}

TEST_F(IntakeE2eTest, WarningsOnlyAreAcceptedWithAnErrorReceiptAndNoOk) {
    configure_hubs();
    // The empty name field only raises a warning: the update is accepted but answered with the
    // error receipt, and no OK-receipt is sent.
    write_file(path("in/HUB100.UPD"), ",1,,Town,Op,1-2-3,9600\r\n");
    ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
    EXPECT_TRUE(exists(path("upd/HUB100.UPD")));
    auto msgs = messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].subject, "HUB100.UPD received: contained ERRORS!");
    EXPECT_EQ(log().find("OK-receipt"), std::string::npos);
}

// An area that cannot be opened is tried once per update, not once per
// finding; the updates are checked and filed all the same, and the run ends
// as one that left its receipts undone.
TEST_F(IntakeE2eTest, UnusableNetmailAreaIsTriedOncePerUpdate) {
    // An F area pointing at a folder that does not exist cannot be opened.
    configure_hubs("yes", "yes", {{"Netmail", "F" + path("missing") + "/"}});
    write_file(path("in/HUB100.UPD"), "garbage\r\nrubbish\r\n,1,,,,,,\r\n");
    write_file(path("in/HUB200.UPD"), "junk\r\n");
    // Exit code 3 marks a run whose receipts were left undone, even though both updates were filed
    // in bad.
    ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 3);
    EXPECT_TRUE(exists(path("bad/HUB100.UPD")));
    EXPECT_TRUE(exists(path("bad/HUB200.UPD")));
    const std::string text = log();
    const auto count = [&](const std::string& what) {
        std::size_t n = 0;
        // The search restarts one byte after each match, so every occurrence is counted.
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // HUB100 has several findings but the area is tried only once for it, so two updates make
    // exactly two attempts.
    EXPECT_EQ(count("Couldn't open netmail area!"), 2u) << text;
    EXPECT_EQ(count("sending ERROR-receipt to"), 2u) << text;
}

TEST_F(IntakeE2eTest, ReceiptsOffSendNothing) {
    configure_hubs("no", "no");
    write_file(path("in/HUB100.UPD"), kClean);
    write_file(path("in/HUB200.UPD"), "garbage\r\n");
    ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
    EXPECT_TRUE(exists(path("upd/HUB100.UPD")));
    EXPECT_TRUE(exists(path("bad/HUB200.UPD")));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(log().find("receipt"), std::string::npos);
    // No msgid.dat is created, so a serial is used up only when a receipt is written.
    EXPECT_FALSE(exists(path("msgid.dat")));
}

TEST_F(IntakeE2eTest, PartsAreHandledInConfigurationOrderAndSerialsFollowEachOther) {
    configure_hubs();
    // 255 is 0xff. The two receipts take 000000ff and 00000100, and the file is left holding 257.
    write_file(path("msgid.dat"), "255\r\n");
    // HUB200 is written first, yet HUB100 is answered first because parts are handled in
    // configuration order, not arrival order.
    write_file(path("in/HUB200.UPD"), "garbage\r\n");
    write_file(path("in/HUB100.UPD"), kClean);
    ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
    auto msgs = messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].subject, "HUB100.UPD received: No errors");
    EXPECT_EQ(kludges(msgs[0])[0], "MSGID: 2:240/5 000000ff");
    EXPECT_EQ(msgs[1].subject, "HUB200.UPD received: contained ERRORS!");
    EXPECT_EQ(kludges(msgs[1])[0], "MSGID: 2:240/5 00000100");
    EXPECT_EQ(read_file(path("msgid.dat")), "257\r\n");
    const std::string text = log();
    EXPECT_LT(text.find("HUB100.UPD"), text.find("HUB200.UPD"));
}

TEST_F(IntakeE2eTest, ASecondUpdateReplacesTheFirst) {
    configure_hubs("no", "no");
    write_file(path("in/HUB100.UPD"), kClean);
    ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
    const std::string second = ",102,Other,Town,Cy,1-2-3,300\r\n";
    write_file(path("in/HUB100.UPD"), second);
    ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
    // Accepting the second update replaces the file filed earlier.
    EXPECT_EQ(read_file(path("upd/HUB100.UPD")), second);
    // Rejected twice: the bad directory keeps the newer one.
    write_file(path("in/HUB200.UPD"), "one\r\n");
    ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
    write_file(path("in/HUB200.UPD"), "two\r\n");
    ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
    EXPECT_EQ(read_file(path("bad/HUB200.UPD")), "two\r\n");
}

TEST_F(IntakeE2eTest, UpdateIsFoundWhateverTheCaseOfItsName) {
    configure_hubs("no", "no");
    // The lower-case name is found, and the update is filed under the name the configuration
    // gives, HUB100.UPD.
    write_file(path("in/hub100.upd"), kClean);
    ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
    EXPECT_FALSE(exists(path("in/hub100.upd")));
    EXPECT_EQ(read_file(path("upd/HUB100.UPD")), kClean);
}

// With the update or the bad directory being the inbound directory, a filed
// update would stay where it arrived and be answered again by every run:
// start-up refuses such a configuration, and the update waits unanswered.
TEST_F(IntakeE2eTest, TargetDirectoryBeingTheInboundIsRefusedAtStartUp) {
    for (const char* key : {"Update", "Bad"}) {
        SCOPED_TRACE(key);
        // Each pass writes quilt.cfg and the update again, so the Bad pass does not inherit the
        // Update pass's key.
        configure_hubs("yes", "yes", {{key, "in"}});
        write_file(path("in/HUB100.UPD"), kClean);
        const RunResult r = run({"MYNET", "/T"});
        EXPECT_EQ(r.exit_code, 2) << r.out;
        EXPECT_NE(r.out.find(std::string(key) + ": \"in/\" is the inbound folder (MailDir)"), std::string::npos)
            << r.out;
        EXPECT_EQ(read_file(path("in/HUB100.UPD")), kClean);
        EXPECT_TRUE(messages().empty());
        // No log is written, so the refusal happens before the log is opened.
        EXPECT_FALSE(exists(path("quilt.log")));
    }
}

TEST_F(IntakeE2eTest, ANulByteDoesNotCutTheReceipt) {
    configure_hubs();
    // The second field of the first line contains a NUL byte.
    static const char kUpd[] = "Hubb,1\0x,S,T,O,1-2-3,9600\r\n,2,S,T,O,1-2-3,9600,XYZ\r\n";
    // The explicit length keeps the embedded NUL and drops only the terminator. Building the
    // string from the bare pointer would stop at the NUL.
    write_file(path("in/HUB100.UPD"), std::string(kUpd, sizeof kUpd - 1));
    ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
    auto msgs = messages();
    ASSERT_EQ(msgs.size(), 1u);
    auto b = body(msgs[0]);
    ASSERT_GE(b.size(), 9u);
    // b[0] is the intro and b[1] is empty. The quoted line shows the NUL as '?' and continues past
    // it.
    EXPECT_EQ(b[2], "Line 1 > Hubb,1?x,S,T,O,1-2-3,9600");
    EXPECT_EQ(b[3], "Error: Invalid type: \"HUBB\"");
    EXPECT_EQ(b[5], "Line 1 > Hubb,1?x,S,T,O,1-2-3,9600");
    EXPECT_EQ(b[6], "Error: Invalid address: \"1?x\"");
    EXPECT_EQ(b.back(), "--- Quillet/2 0.9beta6");
    EXPECT_NE(std::find(b.begin(), b.end(), "Error: Invalid flag: \"XYZ\""), b.end());
}

TEST_F(IntakeE2eTest, HostileUpdatesAreCheckedAndFiled) {
    configure_hubs();
    // A fixed seed keeps the 20000 noise bytes the same on every run.
    std::mt19937 rng(42);
    std::string noise(20000, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    write_file(path("in/HUB100.UPD"), noise);
    // A line of 100000 characters comes before a node line.
    write_file(path("in/HUB200.UPD"), std::string(100000, 'A') + "\r\n,1,S,T,O,1-2-3,9600");
    RunResult r = run({"MYNET", "/T"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(exists(path("in/HUB100.UPD")));
    EXPECT_FALSE(exists(path("in/HUB200.UPD")));
    EXPECT_TRUE(exists(path("bad/HUB200.UPD")));
    // Whether the noise passes the check is not fixed, so either directory counts as filed.
    EXPECT_TRUE(exists(path("bad/HUB100.UPD")) || exists(path("upd/HUB100.UPD")));
    auto msgs = messages();
    ASSERT_EQ(msgs.size(), 2u);
    // The long line is quoted cut to the receipt's line length.
    auto b = body(msgs[1]);
    ASSERT_GE(b.size(), 3u);
    EXPECT_EQ(b[2].size(), 255u);
}

// A file that holds nothing, or ends at the end-of-file mark before its first
// line, holds no entry line: it is rejected with the finding after its last
// line (the mark itself is only a warning).
TEST_F(IntakeE2eTest, EmptyAndEofMarkUpdates) {
    configure_hubs();
    write_file(path("in/HUB100.UPD"), "");
    write_file(path("in/HUB200.UPD"), "\x1A,1,S,T,O,1-2-3,9600\r\n");
    ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
    EXPECT_TRUE(exists(path("bad/HUB100.UPD")));
    EXPECT_TRUE(exists(path("bad/HUB200.UPD")));
    auto msgs = messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].subject, "HUB100.UPD received: contained ERRORS!");
    EXPECT_EQ(body(msgs[0]), (std::vector<std::string>{
                                 "Your nodelist update, HUB100.UPD, contained the following mistakes: ",
                                 "",
                                 "Line 1 > ",
                                 "Error: Update holds no entry line",
                                 "",
                                 "",
                                 "--- Quillet/2 0.9beta6",
                             }));
    EXPECT_EQ(msgs[1].subject, "HUB200.UPD received: contained ERRORS!");
    auto b = body(msgs[1]);
    ASSERT_GE(b.size(), 7u);
    EXPECT_EQ(b[2], "Line 1 > \x1A");
    EXPECT_EQ(b[3], "Warning: EOF-character (#26/#$19) found");
    EXPECT_EQ(b[5], "Line 2 > ");
    EXPECT_EQ(b[6], "Error: Update holds no entry line");
}

}  // namespace
}  // namespace quilt::testing
