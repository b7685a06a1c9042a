// Attaching a file through a BinkleyTerm-style outbound: where the flow file
// lies, what line goes in, and how the busy flag of the node is honoured.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "app/outbound.h"
#include "msgbase/shfile.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::TempDir;
using testing::exists;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// The absolute path every test attaches, so the line written for it is the path itself followed by
// LF, with no directive in front.
const char* const k_file = "/srv/fido/out/NET100.352";
// The line for k_file: the path without directive, then LF (25 bytes).
const std::string k_line = std::string("/srv/fido/out/NET100.352") + "\n";

// Retries of the busy flag for one test; restored afterwards.
class Retries {
public:
    // Saves the current process-wide share::TRIES and share::TRYDELAY before overwriting them, so
    // the destructor can put them back and no test's settings leak into the next.
    Retries(std::uint16_t tries, std::uint16_t delay) : tries_(share::TRIES), delay_(share::TRYDELAY) {
        share::TRIES = tries;
        share::TRYDELAY = delay;
    }
    ~Retries() {
        share::TRIES = tries_;
        share::TRYDELAY = delay_;
    }

private:
    std::uint16_t tries_, delay_;
};

// Names of the entries of a directory, sorted.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    // directory_iterator yields entries in no set order, so the names are sorted to make the
    // comparison with an expected vector stable.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The address 2:250/0 gives the base name 00fa0000: net 250 is 0xfa and node 0 is 0, each as four
// hex digits. Each flavour only changes the first letter of the extension, and the busy flag
// shares the base name with .bsy.
TEST(Outbound, EachFlavourHasItsFlowFile) {
    struct Case {
        TFlavour flavour;
        const char* name;
    };
    const Case cases[] = {
        {TFlavour::immediate, "00fa0000.ilo"},
        {TFlavour::crash, "00fa0000.clo"},
        {TFlavour::direct, "00fa0000.dlo"},
        {TFlavour::normal, "00fa0000.flo"},
        {TFlavour::hold, "00fa0000.hlo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each flavour, so the entries check sees only this case's flow
        // file.
        TempDir tmp;
        // Zone 0 here means the outbound directory serves the own zone passed as the second
        // argument (2), as the zone cases in the next test show.
        const TOutbound out{tmp.file("outbound"), 0};
        // The "outbound" directory does not exist yet, so the attach must create it.
        const TAttachResult r = attach_to_outbound(out, 2, TBsoAddr{2, 250, 0, 0}, c.flavour, k_file);
        EXPECT_EQ(r.status, TAttachStatus::attached);
        EXPECT_EQ(r.error, TIoError::none);
        EXPECT_EQ(r.flow_file, tmp.file("outbound/") + c.name);
        EXPECT_EQ(r.busy_flag, tmp.file("outbound/00fa0000.bsy"));
        EXPECT_EQ(read_file(r.flow_file), k_line);
        // The busy flag is gone again; nothing else was made.
        EXPECT_EQ(entries(tmp.file("outbound")), std::vector<std::string>{c.name});
    }
}

// Worked example for the first case: 2:5020/1042 gives 5020 = 0x139c and 1042 = 0x0412, hence
// 139c0412.flo. A zone other than the served one gets a suffix of three hex digits (ob.001); zone
// 4096 = 0x1000 needs four (ob.1000). A point gets a .pnt directory named after its node, with the
// point as eight hex digits.
TEST(Outbound, OtherZonesAndPointsHaveTheirDirectories) {
    struct Case {
        const char* what;
        TOutbound out;  // dir relative to the test directory
        std::uint16_t own_zone;
        TBsoAddr dest;
        TFlavour flavour;
        const char* flow;  // relative to the test directory
    };
    const Case cases[] = {
        {"own zone", {"ob", 0}, 2, {2, 5020, 1042, 0}, TFlavour::normal, "ob/139c0412.flo"},
        {"another zone", {"ob", 0}, 2, {1, 250, 0, 0}, TFlavour::crash, "ob.001/00fa0000.clo"},
        {"zone above 0xfff", {"ob", 0}, 2, {4096, 1, 2, 0}, TFlavour::normal, "ob.1000/00010002.flo"},
        {"no zone: the outbound's", {"ob", 0}, 2, {0, 250, 0, 0}, TFlavour::normal, "ob/00fa0000.flo"},
        {"point", {"ob", 0}, 2, {2, 250, 0, 7}, TFlavour::crash, "ob/00fa0000.pnt/00000007.clo"},
        {"point in another zone", {"ob", 0}, 2, {3, 250, 0, 7}, TFlavour::hold,
         "ob.003/00fa0000.pnt/00000007.hlo"},
        {"outbound serving zone 1, own zone 2", {"ob", 1}, 2, {2, 250, 0, 0}, TFlavour::normal,
         "ob.002/00fa0000.flo"},
        {"outbound serving zone 1, to zone 1", {"ob", 1}, 2, {1, 250, 0, 0}, TFlavour::normal,
         "ob/00fa0000.flo"},
        {"separator after the directory", {"ob/", 0}, 2, {1, 250, 0, 0}, TFlavour::normal,
         "ob.001/00fa0000.flo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        TOutbound out = c.out;
        // Rebases the relative outbound directory into this case's temporary directory.
        out.dir = tmp.file(out.dir);
        // flow_file_path computes the path without touching the disk; the attach below must land
        // on the same path.
        EXPECT_EQ(flow_file_path(out, c.own_zone, c.dest, c.flavour), tmp.file(c.flow));
        const TAttachResult r = attach_to_outbound(out, c.own_zone, c.dest, c.flavour, k_file);
        EXPECT_EQ(r.status, TAttachStatus::attached);
        EXPECT_EQ(r.flow_file, tmp.file(c.flow));
        EXPECT_EQ(read_file(tmp.file(c.flow)), k_line);
        // The busy flag is the flow file's path with .bsy, so for a point it lies inside the .pnt
        // directory.
        const std::string flag = fs::path(tmp.file(c.flow)).replace_extension(".bsy").string();
        EXPECT_EQ(r.busy_flag, flag);
        EXPECT_FALSE(exists(flag));
    }
}

// An existing flow file whose name differs only in case is found and appended to instead of
// creating a lower-case sibling. The missing final LF is supplied before the new line.
TEST(Outbound, FlowFileOfAnotherCaseIsAppendedTo) {
    TempDir tmp;
    const TOutbound out{tmp.file("ob"), 2};
    fs::create_directories(tmp.file("ob/00FA0000.PNT"));
    // Written by another program: upper case, last line without its LF.
    write_file(tmp.file("ob/00FA0000.PNT/00000007.CLO"), "^/var/spool/other.pkt");
    const TAttachResult r = attach_to_outbound(out, 2, TBsoAddr{2, 250, 0, 7}, TFlavour::crash, k_file);
    EXPECT_EQ(r.status, TAttachStatus::attached);
    EXPECT_EQ(r.flow_file, tmp.file("ob/00FA0000.PNT/00000007.CLO"));
    EXPECT_EQ(read_file(r.flow_file), "^/var/spool/other.pkt\n" + k_line);
    // No lower-case directory was made and no busy flag was left beside the existing ones.
    EXPECT_EQ(entries(tmp.file("ob")), std::vector<std::string>{"00FA0000.PNT"});
    EXPECT_EQ(entries(tmp.file("ob/00FA0000.PNT")), std::vector<std::string>{"00000007.CLO"});
}

TEST(Outbound, BusyFlagThatGoesAwayIsWaitedFor) {
    // 200 tries at a delay of 10, per the comment, outlast the 200 ms the thread below waits.
    Retries patient(200, 10);  // up to about 2 s
    TempDir tmp;
    const TOutbound out{tmp.file("ob"), 2};
    fs::create_directories(out.dir);
    const std::string flag = tmp.file("ob/00fa0000.bsy");
    write_file(flag, "4242\n");  // the mailer's session
    std::atomic<bool> untouched_while_busy{false};
    // Stands in for another process holding the flag: it checks that the flow file was not yet
    // written while the flag existed, then removes the flag.
    std::thread mailer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        untouched_while_busy = !exists(tmp.file("ob/00fa0000.flo"));
        fs::remove(flag);
    });
    // Blocks, retrying, until the thread has removed the flag.
    const TAttachResult r = attach_to_outbound(out, 2, TBsoAddr{2, 250, 0, 0}, TFlavour::normal, k_file);
    // Joined before the checks so that untouched_while_busy holds its final value.
    mailer.join();
    EXPECT_EQ(r.status, TAttachStatus::attached);
    EXPECT_TRUE(untouched_while_busy);
    EXPECT_EQ(read_file(tmp.file("ob/00fa0000.flo")), k_line);
    EXPECT_FALSE(exists(flag));
}

TEST(Outbound, BusyFlagThatStaysGivesUpAndLeavesItAlone) {
    // Three short tries, so the give-up path is reached quickly.
    Retries impatient(3, 5);
    TempDir tmp;
    const TOutbound out{tmp.file("ob"), 2};
    fs::create_directories(out.dir);
    const std::string flag = tmp.file("ob/00fa0000.bsy");
    write_file(flag, "4242\n");
    write_file(tmp.file("ob/00fa0000.flo"), "/var/spool/queued.zip\n");
    const TAttachResult r = attach_to_outbound(out, 2, TBsoAddr{2, 250, 0, 0}, TFlavour::normal, k_file);
    EXPECT_EQ(r.status, TAttachStatus::busy);
    EXPECT_EQ(r.busy_flag, flag);
    // A flag we did not make is neither removed nor rewritten, and the queued flow file keeps its
    // content.
    EXPECT_EQ(read_file(flag), "4242\n");
    EXPECT_EQ(read_file(tmp.file("ob/00fa0000.flo")), "/var/spool/queued.zip\n");
}

// A line counts as already present if it names the same path with no directive or with ^ or #,
// even with trailing blanks or CR LF. A ~ line counts as sent, and a different directory is a
// different file; both get a new line.
TEST(Outbound, RepeatedSubmissionAddsNoSecondLine) {
    struct Case {
        const char* what;
        std::string before;  // flow file content before the attach
        TAttachStatus status;
        std::string after;
    };
    const Case cases[] = {
        {"our own earlier line", "", TAttachStatus::present, k_line},
        {"line with CR LF and blanks", "/srv/fido/out/NET100.352 \r\n", TAttachStatus::present,
         "/srv/fido/out/NET100.352 \r\n"},
        {"to be deleted after sending", "^/srv/fido/out/NET100.352\n", TAttachStatus::present,
         "^/srv/fido/out/NET100.352\n"},
        {"to be truncated after sending", "#/srv/fido/out/NET100.352\n", TAttachStatus::present,
         "#/srv/fido/out/NET100.352\n"},
        {"already sent", "~/srv/fido/out/NET100.352\n", TAttachStatus::attached,
         "~/srv/fido/out/NET100.352\n" + k_line},
        {"another file of the same name", "/srv/fido/old/NET100.352\n", TAttachStatus::attached,
         "/srv/fido/old/NET100.352\n" + k_line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const TOutbound out{tmp.file("ob"), 2};
        const TBsoAddr dest{2, 250, 0, 0};
        // An empty before value means the first attach writes the line itself, and the second must
        // find it.
        if (c.before.empty()) {
            ASSERT_EQ(attach_to_outbound(out, 2, dest, TFlavour::crash, k_file).status,
                      TAttachStatus::attached);
        } else {
            fs::create_directories(out.dir);
            write_file(tmp.file("ob/00fa0000.clo"), c.before);
        }
        const TAttachResult r = attach_to_outbound(out, 2, dest, TFlavour::crash, k_file);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, TIoError::none);
        // When the status is present, the flow file is left byte for byte as it was.
        EXPECT_EQ(read_file(tmp.file("ob/00fa0000.clo")), c.after);
        EXPECT_FALSE(exists(tmp.file("ob/00fa0000.bsy")));
    }
}

TEST(Outbound, RelativePathIsWrittenAbsolute) {
    TempDir tmp;
    const std::string cwd = fs::current_path().string();
    // The relative path is resolved against the current directory at the time of the call, so the
    // test moves into the temporary directory.
    fs::current_path(tmp.path());
    const TAttachResult r =
        attach_to_outbound(TOutbound{tmp.file("ob"), 2}, 2, TBsoAddr{2, 250, 0, 0}, TFlavour::normal, "out/NET100.352");
    // Restored before the checks, so later tests run in the directory they started in.
    fs::current_path(cwd);
    EXPECT_EQ(r.status, TAttachStatus::attached);
    EXPECT_EQ(read_file(tmp.file("ob/00fa0000.flo")), tmp.file("out/NET100.352") + "\n");
}

TEST(Outbound, FailuresAreReportedAndReleaseTheFlag) {
    TempDir tmp;
    // The outbound directory cannot be made: a file has its name.
    write_file(tmp.file("blocked"), "");
    TAttachResult r =
        attach_to_outbound(TOutbound{tmp.file("blocked"), 2}, 2, TBsoAddr{2, 250, 0, 0}, TFlavour::normal, k_file);
    EXPECT_EQ(r.status, TAttachStatus::failed);
    EXPECT_NE(r.error, TIoError::none);
    // The flow file cannot be written: a directory has its name.
    fs::create_directories(tmp.file("ob/00fa0000.flo"));
    // A directory under the flow file's name makes the attach refused rather than failed. The
    // check below shows the flag it took is released.
    r = attach_to_outbound(TOutbound{tmp.file("ob"), 2}, 2, TBsoAddr{2, 250, 0, 0}, TFlavour::normal, k_file);
    EXPECT_EQ(r.status, TAttachStatus::refused);
    EXPECT_FALSE(exists(tmp.file("ob/00fa0000.bsy")));
    // Nothing to attach.
    r = attach_to_outbound(TOutbound{tmp.file("ob"), 2}, 2, TBsoAddr{2, 250, 0, 0}, TFlavour::normal, "");
    EXPECT_EQ(r.status, TAttachStatus::failed);
    EXPECT_EQ(r.error, TIoError::invalid);
}

// This host's name, as our busy flags carry it.
std::string this_host() {
    // Zero-filled, and one byte is kept back from gethostname, so the name stays NUL-terminated
    // even if it is cut.
    char buf[256] = {};
    EXPECT_EQ(gethostname(buf, sizeof buf - 1), 0);
    return buf;
}

// The id of a process that has ended (and been reaped), so that no process
// runs under it for a while.
long ended_pid() {
    // The child exits at once. Reaping it with waitpid means the pid no longer names even a
    // zombie.
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return static_cast<long>(pid);
}

TEST(Outbound, BusyFlagTextNamesProcessAndHost) {
    EXPECT_EQ(busy_flag_text(4242, "node.example.org"), "4242 node.example.org quilt");
    // A long host name is cut so that the line stays under 70 characters.
    const std::string text = busy_flag_text(123456789, std::string(100, 'h'));
    EXPECT_EQ(text.size(), 69u);
    EXPECT_EQ(text, "123456789 " + std::string(53, 'h') + " quilt");
}

// A FIFO or a device under the flow file's name is opened without waiting
// and refused; nothing is written and the flag is released.
TEST(Outbound, FlowFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
    TempDir tmp;
    const TOutbound out{tmp.file("ob"), 2};
    fs::create_directories(out.dir);
    // Opening a FIFO for writing would block with no reader, so a hang here would show that the
    // attach waits on it.
    ASSERT_EQ(mkfifo(tmp.file("ob/00fa0000.flo").c_str(), 0644), 0);
    // A link to a character device for the crash flavour, the second non-regular kind.
    fs::create_symlink("/dev/null", tmp.file("ob/00fa0000.clo"));
    for (const TFlavour flavour : {TFlavour::normal, TFlavour::crash}) {
        const TAttachResult r = attach_to_outbound(out, 2, TBsoAddr{2, 250, 0, 0}, flavour, k_file);
        EXPECT_EQ(r.status, TAttachStatus::refused);
        EXPECT_FALSE(exists(r.busy_flag));
    }
    // The FIFO was neither replaced nor removed.
    EXPECT_TRUE(fs::is_fifo(tmp.file("ob/00fa0000.flo")));
    // Only the two special entries remain: no busy flag and no other file.
    EXPECT_EQ(entries(out.dir), (std::vector<std::string>{"00fa0000.clo", "00fa0000.flo"}));
}

// A flag that a run of ours on this host left when it was killed is removed
// at once; every other flag is waited for and left in place.
TEST(Outbound, FlagOfAnEndedRunOfOursIsRemovedOthersStay) {
    const std::string host = this_host();
    const long dead = ended_pid();
    struct Case {
        const char* what;
        std::string flag;
        bool removed;
    };
    // Only the first two cases carry our own text with a pid that has ended on this host. getppid
    // names the parent process, which is still running. A changed host name or program word makes
    // the flag someone else's.
    const Case cases[] = {
        {"ours, process gone", busy_flag_text(dead, host) + "\n", true},
        {"ours, no LF, CR LF", busy_flag_text(dead, host) + "\r\n", true},
        {"ours, process alive", busy_flag_text(static_cast<long>(getppid()), host) + "\n", false},
        {"another host", busy_flag_text(dead, host + "x") + "\n", false},
        {"another program", std::to_string(dead) + " " + host + " binkd\n", false},
        {"the mailer's bare pid", std::to_string(dead) + "\n", false},
        {"empty", "", false},
    };
    // Two tries at a delay of 1 keep the busy cases short.
    Retries impatient(2, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const TOutbound out{tmp.file("ob"), 2};
        fs::create_directories(out.dir);
        const std::string flag = tmp.file("ob/00fa0000.bsy");
        write_file(flag, c.flag);
        const TAttachResult r = attach_to_outbound(out, 2, TBsoAddr{2, 250, 0, 0}, TFlavour::normal, k_file);
        if (c.removed) {
            EXPECT_EQ(r.status, TAttachStatus::attached);
            // The removed flag's text is reported without its line end, in the CR LF case as well.
            EXPECT_EQ(r.removed_flag, busy_flag_text(dead, host));
            EXPECT_FALSE(exists(flag));
            EXPECT_EQ(read_file(tmp.file("ob/00fa0000.flo")), k_line);
        } else {
            EXPECT_EQ(r.status, TAttachStatus::busy);
            EXPECT_TRUE(r.removed_flag.empty());
            EXPECT_EQ(read_file(flag), c.flag);
            EXPECT_FALSE(exists(tmp.file("ob/00fa0000.flo")));
        }
    }
}

// A flag that stays is reported with its text, and with the moment it last
// changed once that is longer ago than the outbound's stale age.
TEST(Outbound, FlagUntouchedForLongerThanTheStaleAgeIsReported) {
    struct Case {
        int age_hours;
        std::uint16_t stale_hours;
        bool stale;
    };
    // Ages of 13 and 2 hours exceed stale ages of 12 and 1, so they are reported; ages of 11 and 0
    // are under 12, so they are not.
    const Case cases[] = {{13, 12, true}, {11, 12, false}, {0, 12, false}, {2, 1, true}};
    Retries impatient(2, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age_hours);
        TempDir tmp;
        // The third field is the stale age in hours.
        const TOutbound out{tmp.file("ob"), 2, c.stale_hours};
        fs::create_directories(out.dir);
        const std::string flag = tmp.file("ob/00fa0000.bsy");
        write_file(flag, "4242\n");
        // Backdates the flag's modification time by the case's age.
        const auto when = fs::last_write_time(flag) - std::chrono::hours(c.age_hours);
        fs::last_write_time(flag, when);
        struct stat st{};
        // Read after the backdating, so st_mtime holds the seconds that busy_since must report.
        ASSERT_EQ(stat(flag.c_str(), &st), 0);
        const TAttachResult r = attach_to_outbound(out, 2, TBsoAddr{2, 250, 0, 0}, TFlavour::normal, k_file);
        EXPECT_EQ(r.status, TAttachStatus::busy);
        // The holder is the flag's text without its LF.
        EXPECT_EQ(r.busy_holder, "4242");
        // busy_since stays 0 unless the flag is older than the stale age.
        EXPECT_EQ(r.busy_since, c.stale ? static_cast<std::int64_t>(st.st_mtime) : 0);
        EXPECT_TRUE(exists(flag));
    }
}

}  // namespace
}  // namespace quilt
