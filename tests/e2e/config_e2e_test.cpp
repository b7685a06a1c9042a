// The configuration checked before anything is touched: every mistake is
// named with its line, the run ends with exit code 2, and nothing is written.
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_fixture.h"

namespace quilt::testing {
namespace {

// Fixture for runs whose configuration is faulty: SetUp leaves an update waiting in the inbound,
// and expect_untouched checks that the run left it and every other file alone.
class ConfigE2eTest : public E2eTest {
protected:
    // The waiting update is what a run would take first if it got past the configuration check, so
    // finding it still in the inbound shows the run stopped before intake.
    void SetUp() override {
        E2eTest::SetUp();
        write_file(path("in/HUB100.UPD"), "Hub,100,Hub_Hundred,Town,Op,1-555-0100,9600,CM\r\n");
    }
    // Nothing of the run happened: the update waits in the inbound, and no
    // log, lock, receipt, segment or write-back exists.
    void expect_untouched(const std::string& config_before, const std::string& trace) {
        EXPECT_TRUE(exists(path("in/HUB100.UPD"))) << trace;
        EXPECT_FALSE(exists(path("quilt.log"))) << trace;
        EXPECT_FALSE(exists(path("mynet.lck"))) << trace;
        EXPECT_TRUE(std::filesystem::is_empty(path("netmail"))) << trace;
        // The base SetUp creates out, so out counts as untouched whether it is still there and
        // empty or has been removed.
        EXPECT_TRUE(!std::filesystem::is_directory(path("out")) || std::filesystem::is_empty(path("out")))
            << trace;
        // Comparing the bytes read before the run shows the configuration was not rewritten, not
        // even partly.
        EXPECT_EQ(read_file(path("quilt.cfg")), config_before) << trace;
    }
    static const inline Keys k_segment = {{"Process", "Monday"},   {"OutFile", "MYNET"},    {"Type", "Net"},
                                          {"NotifyOk", "yes"},     {"NotifyErr", "yes"},
                                          {"Submit", "2:24/0"},    {"File", "Hub,100,HUB100.UPD,2:240/100"}};
};

TEST_F(ConfigE2eTest, MistakesEndTheRunBeforeAnythingIsTouched) {
    // Two cases share the same keys because one faulty key gives two findings in one run, the
    // unknown key and the required key it was meant to be. Each finding gets its own case.
    struct Case {
        const char* name;
        Keys segment;  // replaces or adds to k_segment
        Keys general;
        // A ":N:" before "error" is the line that holds the fault. Findings about a missing key
        // have no line number.
        const char* finding;  // after "quilt.cfg"
    } cases[] = {
        {"typo in a directory key", {}, {{"Update", k_omit}, {"Updates", "upd"}},
         ":9: error: unknown key \"Updates\" in [GENERAL]; did you mean \"Update\"?"},
        {"typo leaves the key missing", {}, {{"Update", k_omit}, {"Updates", "upd"}},
         ": error: missing key Update in [GENERAL]: the folder of accepted updates"},
        {"MailDir typo", {}, {{"MailDir", k_omit}, {"MailDri", "in"}},
         ":9: error: unknown key \"MailDri\" in [GENERAL]; did you mean \"MailDir\"?"},
        {"empty Master", {}, {{"Master", ""}},
         ":4: error: empty key Master in [GENERAL]: the folder of the program's own files"},
        {"Outbound typo", {}, {{"Outbond", "outb"}},
         ":10: error: unknown key \"Outbond\" in [GENERAL]; did you mean \"Outbound\"?"},
        {"Submit without node", {{"Submit", "2:99"}}, {},
         ":17: error: Submit: \"2:99\" is not a full address (zone:net/node or zone:net/node.point)"},
        {"no OwnAddr", {{"OwnAddr", k_omit}}, {},
         ": error: no OwnAddr in [MYNET]: the address every netmail is sent from"},
        {"short ProcessDay", {{"Process", "Fri"}}, {},
         ":12: error: Invalid ProcessDay: FRI (a day name: Monday ... Sunday, in full)"},
        {"wrong Netmail kind", {}, {{"Netmail", "Qnetmail"}},
         ":9: error: Netmail: unknown kind letter \"Q\" in \"Qnetmail\"; the letters are F (a "
         "folder of *.msg files), S (Squish), J (JAM), H (Hudson), E (Ezycom)"},
        {"File address without node", {{"File", "Hub,200,HUB200.UPD,2:240"}}, {},
         ":18: error: File: \"2:240\" is not a full address (zone:net/node or zone:net/node.point)"},
        {"MailDir missing", {}, {{"MailDir", "nowhere"}},
         ":8: error: MailDir: \"nowhere/\" names no directory (No such file or directory)"},
        {"MailDir a plain file", {}, {{"MailDir", "plain"}},
         ":8: error: MailDir: \"plain/\" names no directory (Not a directory)"},
        {"MailDir a link loop", {}, {{"MailDir", "loop"}},
         ":8: error: MailDir: \"loop/\" names no directory (Too many levels of symbolic links)"},
        {"Outbound missing", {}, {{"Outbound", "outb"}},
         ":10: error: Outbound: \"outb\" names no directory (No such file or directory)"},
        {"update folder is the inbound", {}, {{"Update", "in"}},
         ":5: error: Update: \"in/\" is the inbound folder (MailDir); updates must be filed elsewhere"},
        {"MaxShrink out of range", {{"MaxShrink", "150"}}, {},
         ":19: error: MaxShrink: \"150\" is not a number from 0 to 100"},
    };
    // The plain file and the self-pointing link are made once before the loop, because configure()
    // rewrites only quilt.cfg.
    write_file(path("plain"), "");
    // The relative target "loop" resolves to the link itself, so resolving it fails with "Too many
    // levels of symbolic links".
    symlink("loop", path("loop").c_str());
    for (const Case& c : cases) {
        // Each case starts again from k_segment, so keys from one case do not carry over into the
        // next.
        Keys segment = k_segment;
        merge_keys(segment, c.segment);
        configure(segment, c.general);
        const std::string before = read_file(path("quilt.cfg"));
        RunResult r = run({"MYNET", "/P"});
        EXPECT_EQ(r.exit_code, 2) << c.name << "\n" << r.out;
        // The search includes the trailing newline, so the finding has to end the line exactly as
        // given.
        EXPECT_NE(r.out.find(path("quilt.cfg") + c.finding + "\n"), std::string::npos)
            << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find("in the configuration; nothing was done"), std::string::npos) << c.name;
        expect_untouched(before, c.name);
    }
}

// An update directory this user cannot write to is refused at start-up;
// only a user other than root can be refused by the permission bits.
TEST_F(ConfigE2eTest, UnwritableDirectoryIsRefusedForOtherUsers) {
    configure(k_segment);
    ::chmod(path("upd").c_str(), 0555);
    // Whether the run should refuse is decided by asking access() after the chmod. For root the
    // permission bits do not deny writing, so access() succeeds and the run is expected to go
    // ahead.
    const bool refused = ::access(path("upd").c_str(), W_OK) != 0;
    RunResult r = run({"MYNET", "/P"});
    ::chmod(path("upd").c_str(), 0755);
    if (refused) {
        EXPECT_EQ(r.exit_code, 2) << r.out;
        EXPECT_NE(r.out.find("Update: \"upd/\" is not writable by this user"), std::string::npos) << r.out;
    } else {
        // When the directory stays writable, the run goes all the way through and files the
        // waiting update into upd.
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_TRUE(exists(path("upd/HUB100.UPD")));
    }
}

// --check-config: every finding, not only the first; 0 clean, 1 warnings
// only, 2 errors; touching nothing.
TEST_F(ConfigE2eTest, CheckConfigPrintsEveryFinding) {
    configure(k_segment);
    std::string before = read_file(path("quilt.cfg"));
    RunResult r = run({"--check-config", "MYNET"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The whole output has to be this single summary line, with nothing printed about a clean
    // configuration.
    EXPECT_EQ(r.out, path("quilt.cfg") + ": [MYNET]: 0 errors, 0 warnings\n");
    expect_untouched(before, "clean");

    write_file(path("quilt.cfg"), before + "stray line\r\n");
    before = read_file(path("quilt.cfg"));
    // The option is also accepted after the segment name.
    r = run({"MYNET", "--check-config"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find(path("quilt.cfg") + ":19: warning: a line of no recognised form is ignored\n"),
              std::string::npos)
        << r.out;
    expect_untouched(before, "warnings");

    Keys segment = k_segment;
    merge_keys(segment, {{"Process", "Fri"}, {"Submit", "2:99"}});
    // configure() writes quilt.cfg again, so the stray line is gone and only the three errors
    // remain: Netmail on 9, Process on 12 and Submit on 17.
    configure(segment, {{"Netmail", "Qnetmail"}});
    before = read_file(path("quilt.cfg"));
    r = run({"--check-config", "MYNET"});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    for (const char* finding : {":9: error: Netmail: unknown kind letter", ":12: error: Invalid ProcessDay",
                                ":17: error: Submit: \"2:99\" is not a full address"}) {
        EXPECT_NE(r.out.find(path("quilt.cfg") + finding), std::string::npos) << finding << r.out;
    }
    // The summary counts all three errors, which shows the check keeps going after the first one.
    EXPECT_NE(r.out.find(": [MYNET]: 3 errors, 0 warnings\n"), std::string::npos) << r.out;
    expect_untouched(before, "errors");
}

// A read-only configuration is no error, and is not written.
TEST_F(ConfigE2eTest, ReadOnlyConfigurationIsNoError) {
    configure(k_segment);
    ::chmod(path("quilt.cfg").c_str(), 0444);
    const std::string before = read_file(path("quilt.cfg"));
    // The run is expected to succeed and file the update while leaving the read-only configuration
    // byte for byte as it was.
    RunResult r = run({"MYNET", "/T"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(path("quilt.cfg")), before);
    EXPECT_TRUE(exists(path("upd/HUB100.UPD")));
}

}  // namespace
}  // namespace quilt::testing
