// Runs of different segments at the same moment, sharing one netmail area
// of each kind and one msgid.dat, while another process holds the area's
// lock for a while: every receipt and submission arrives exactly once and
// every MSGID serial is unique.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faultinject/basepeek.h"
#include "msgbase/shfile.h"
#include "support/tempdir.h"

extern char** environ;

namespace quilt::testing {
namespace {

namespace fs = std::filesystem;

constexpr int k_segments = 4;
constexpr int k_rounds = 3;
// How long the other process holds the lock; the runs wait up to
// QUILT_TRIES x QUILT_TRYDELAY = 3 s for it.
constexpr int k_hold_ms = 600;

std::string seg_name(int k) { return "SEG" + std::to_string(k); }
// The third field of the update line an ERROR receipt quotes ("Line 1 >
// Hub,101,R2S1,..." gives R2S1), or "".
std::string quoted_tag(const std::string& receipt_line) {
    const std::string lead = "Line 1 > ";
    if (receipt_line.rfind(lead, 0) != 0) return "";
    std::size_t start = lead.size();
    for (int field = 0; field < 2; ++field) {
        start = receipt_line.find(',', start);
        if (start == std::string::npos) return "";
        ++start;
    }
    return receipt_line.substr(start, receipt_line.find(',', start) - start);
}
std::string clean_upd(int k) { return "HUB" + std::to_string(k) + "00.UPD"; }
std::string error_upd(int k) { return "HUB" + std::to_string(k) + "01.UPD"; }

// Starts quilt for segment `k` with `env` added to the test's environment;
// its console output goes to `out`. The process id, or -1.
pid_t spawn_run(int k, const std::vector<std::string>& env, const std::string& out) {
    std::vector<std::string> vars(env);
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string var(*e);
        const std::string name = var.substr(0, var.find('='));
        if (name != "QUILT" && name != "MSGID" && name != "QUILT_TRIES" && name != "QUILT_TRYDELAY")
            vars.push_back(var);
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = QUILT_BINARY, section = seg_name(k), mode = "/P";
    char* argv[] = {program.data(), section.data(), mode.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

struct RunEnd {
    int exit_code = -1;  // -1 when the run did not end normally within 60 s
    std::chrono::milliseconds after{0};  // when it ended, from `start`
};

// Waits for every run at once, noting when each one ends.
std::vector<RunEnd> wait_runs(const std::vector<pid_t>& pids, std::chrono::steady_clock::time_point start) {
    std::vector<RunEnd> ends(pids.size());
    std::vector<bool> done(pids.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::size_t left = pids.size(); left > 0;) {
        for (std::size_t i = 0; i < pids.size(); ++i) {
            int status = 0;
            if (done[i] || waitpid(pids[i], &status, WNOHANG) != pids[i]) continue;
            done[i] = true;
            --left;
            ends[i].exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            ends[i].after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            for (std::size_t i = 0; i < pids.size(); ++i) {
                if (done[i]) continue;
                kill(pids[i], SIGKILL);
                waitpid(pids[i], nullptr, 0);
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ends;
}

// Another process that takes the area's lock as other software does and
// holds it for k_hold_ms; it answers through `ready` ('1' locked, '0' not).
pid_t hold_lock(const AreaKind& kind, const std::string& root, int ready) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    bool locked = true;
    share::TShFile held;
    int fd = -1;
    const std::string area = root + "/" + kind.place;
    // File and byte range of the lock: Squish byte 0 of the .sqd, Hudson
    // its range in msginfo.bbs, JAM byte 0 of the .jhr; Ezycom writers hold
    // the area's text file open with writing denied. A Fido area has none.
    std::string file;
    off_t start = 0, len = 1;
    if (kind.letter == 'S') file = area;
    if (kind.letter == 'H') file = area + "msginfo.bbs", start = 406, len = 2;
    if (kind.letter == 'J') file = area + ".jhr";
    if (!file.empty()) {
        fd = ::open(file.c_str(), O_RDWR);
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = start;
        fl.l_len = len;
        locked = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0;
    }
    if (kind.letter == 'E') {
        held.MODE = share::k_mode_rw_denywrite;
        locked = ok(share::SHASSIGN(held, area + "AREA1/MSGT005.BBS")) && ok(share::SHRESET(held, 1));
    }
    const char answer = locked ? '1' : '0';
    if (write(ready, &answer, 1) != 1) _exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(k_hold_ms));
    _exit(0);
}

struct KindCase {
    const AreaKind* kind;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.kind->name; }

class ConcurrencyE2eTest : public ::testing::TestWithParam<KindCase> {
protected:
    // quilt.cfg with a section for each of the k_segments segments, all
    // sharing the netmail area of `kind`.
    void configure_segments(const AreaKind& kind) {
        const std::string d = dir_.path();
        std::string cfg = "[GENERAL]\r\nLog=" + d + "/quilt.log\r\nLogLevel=5\r\nMaster=" + d + "/master\r\nUpdate=" +
                          d + "/upd\r\nBad=" + d + "/bad\r\nOutPath=" + d + "/out\r\nMailDir=" + d +
                          "/in\r\nNetmail=" + area_netmail(kind, d) + "\r\n";
        for (int k = 1; k <= k_segments; ++k) {
            const std::string n = std::to_string(k);
            cfg += "[" + seg_name(k) + "]\r\nProcess=Monday\r\nNotifyErr=yes\r\nNotifyOk=yes\r\nOwnAddr=2:240/5\r\n"
                   "Submit=2:240/0\r\nOutFile=" + seg_name(k) + ".LST\r\nNetName=Seg" + n + "\r\nType=Net\r\n"
                   "File=Hub," + n + "00," + clean_upd(k) + ",2:240/" + n + "00\r\n"
                   "File=Hub," + n + "01," + error_upd(k) + ",2:240/" + n + "01\r\n";
        }
        write_file(dir_.file("quilt.cfg"), cfg);
    }

    TempDir dir_;
};

TEST_P(ConcurrencyE2eTest, OverlappingRunsLoseAndRepeatNothing) {
    const AreaKind& kind = *GetParam().kind;
    const std::string d = dir_.path();
    for (const char* sub : {"in", "upd", "bad", "out", "master", "ids"}) fs::create_directories(d + "/" + sub);
    ASSERT_EQ(make_area(kind, d, true), "");
    configure_segments(kind);
    const std::vector<std::string> env = {"QUILT=" + d, "MSGID=" + d + "/ids", "QUILT_TRIES=150",
                                          "QUILT_TRYDELAY=20"};

    for (int round = 1; round <= k_rounds; ++round) {
        for (int k = 1; k <= k_segments; ++k) {
            const std::string tag = "R" + std::to_string(round) + "S" + std::to_string(k);
            write_file(d + "/in/" + clean_upd(k), "Hub," + std::to_string(k) + "00," + tag + ",Town,Ann,1-2-3,9600,CM\r\n");
            write_file(d + "/in/" + error_upd(k), "Hub," + std::to_string(k) + "01," + tag + ",Town,Bob,1-2-3,9600,XYZ\r\n");
        }
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        const pid_t holder = hold_lock(kind, d, pipefd[1]);
        ASSERT_GT(holder, 0);
        char answer = 0;
        ASSERT_EQ(read(pipefd[0], &answer, 1), 1);
        close(pipefd[0]);
        close(pipefd[1]);
        EXPECT_EQ(answer, '1') << "the other process could not take the lock";

        const auto held_from = std::chrono::steady_clock::now();
        std::vector<pid_t> runs;
        for (int k = 1; k <= k_segments; ++k) {
            runs.push_back(spawn_run(k, env, d + "/out-" + std::to_string(round) + "-" + std::to_string(k) + ".txt"));
            ASSERT_GT(runs.back(), 0);
        }
        const std::vector<RunEnd> ends = wait_runs(runs, held_from);
        for (std::size_t i = 0; i < ends.size(); ++i) {
            const std::string which = "round " + std::to_string(round) + ", " + seg_name(static_cast<int>(i) + 1);
            EXPECT_EQ(ends[i].exit_code, 0) << which;
            // Every run writes into the area, so none can finish before the
            // other process lets go of the lock.
            if (kind.letter != 'F') {
                EXPECT_GE(ends[i].after.count(), k_hold_ms - 50) << which << " did not wait for the lock";
            }
        }
        int status = 0;
        waitpid(holder, &status, 0);
    }

    PeekResult area = peek_area(kind.letter, area_location(kind, d));
    ASSERT_EQ(area.error, "");
    std::map<std::string, int> per_subject;
    std::map<std::string, int> error_receipts;  // the quoted tag -> receipts
    std::set<std::string> serials;
    for (const PeekMsg& m : area.msgs) {
        ++per_subject[m.subject];
        for (const auto& line : m.lines) {
            if (const std::string tag = quoted_tag(line); !tag.empty()) ++error_receipts[tag];
        }
        const auto ids = msgid_serials(m);
        EXPECT_EQ(ids.size(), 1u) << m.subject;
        for (const auto& id : ids) EXPECT_TRUE(serials.insert(id).second) << "MSGID serial " << id << " repeats";
    }
    for (int k = 1; k <= k_segments; ++k) {
        EXPECT_EQ(per_subject[clean_upd(k) + " received: No errors"], k_rounds) << seg_name(k);
        EXPECT_EQ(per_subject[error_upd(k) + " received: contained ERRORS!"], k_rounds) << seg_name(k);
        EXPECT_EQ(per_subject[d + "/out/" + seg_name(k) + ".LST"], k_rounds) << seg_name(k);
        for (int round = 1; round <= k_rounds; ++round) {
            const std::string tag = "R" + std::to_string(round) + "S" + std::to_string(k);
            EXPECT_EQ(error_receipts[tag], 1) << "ERROR receipt of " << tag;
        }
        EXPECT_FALSE(exists(d + "/in/" + clean_upd(k)));
        EXPECT_FALSE(exists(d + "/in/" + error_upd(k)));
    }
    EXPECT_EQ(area.msgs.size(), static_cast<std::size_t>(k_segments * k_rounds * 3));
}

INSTANTIATE_TEST_SUITE_P(AllKinds, ConcurrencyE2eTest,
                         ::testing::Values(KindCase{&k_area_kinds[0]}, KindCase{&k_area_kinds[1]},
                                           KindCase{&k_area_kinds[2]}, KindCase{&k_area_kinds[3]},
                                           KindCase{&k_area_kinds[4]}),
                         [](const ::testing::TestParamInfo<KindCase>& param_info) {
                             return std::string(param_info.param.kind->name);
                         });

}  // namespace
}  // namespace quilt::testing
