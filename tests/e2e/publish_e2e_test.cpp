// Publication from end to end: a segment that would lose a part or shrink
// too far is held back, a submission that could not be made is made by a
// later run, and no busy flag, flow file or piece of the segment that is not
// a regular file can hold a run.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "e2e_fixture.h"

namespace quilt::testing {
namespace {

namespace fs = std::filesystem;

const char* const k_hub100 =
    "Hub,100,Hub_Hundred,Town,Ann,1-555-0100,9600\r\n"
    ",101,Alpha,Town,Bob,1-555-0101,2400\r\n"
    ",102,Beta,Town,Cy,1-555-0102,2400\r\n";
const char* const k_hub200 =
    "Hub,200,Hub_Two,Town,Fay,1-555-0200,9600\r\n"
    ",201,Eta,Town,Gus,1-555-0201,2400\r\n"
    ",202,Iota,Town,Hal,1-555-0202,2400\r\n"
    ",203,Kappa,Town,Ivy,1-555-0203,2400\r\n";
const char* const k_hub200_alone = "Hub,200,Hub_Two,Town,Fay,1-555-0200,9600\r\n";

const char* const k_week1 = "2026-12-14 10:00:00";  // Monday, day 348
const char* const k_week2 = "2026-12-21 10:00:00";  // Monday, day 355

// The outbound's busy flag and normal flow file of the coordinator 2:24/0
// (net 24 = 0x0018, node 0).
const char* const k_flag = "outbound/00180000.bsy";
const char* const k_flow = "outbound/00180000.flo";

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

std::string host_name() {
    char buf[256] = {};
    EXPECT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    return buf;
}

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return pid;
}

class PublishE2eTest : public E2eTest {
protected:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // The segment MYNET of two hubs, submitted to 2:24/0; `extra` replaces
    // the keys it names and adds the others before the File lines.
    static Keys segment(const Keys& extra = {}) {
        Keys keys = {{"OutFile", "MYNET"}, {"Type", "Net"},       {"NotifyErr", "no"},
                     {"NotifyOk", "no"},   {"Submit", "2:24/0"}};
        merge_keys(keys, extra);
        keys.emplace_back("File", "Hub,100,HUB100.UPD,2:240/100");
        keys.emplace_back("File", "Hub,200,HUB200.UPD,2:240/200");
        return keys;
    }
    // The same through the outbound in "outbound".
    void configure_outbound() { configure(segment(), {{"Outbound", path("outbound")}}); }

    void write_updates() {
        write_file(path("upd/HUB100.UPD"), k_hub100);
        write_file(path("upd/HUB200.UPD"), k_hub200);
    }

    Env env() const {
        return {{"QUILT", dir_.path()}, {"MSGID", ""}, {"QUILT_TRIES", "2"}, {"QUILT_TRYDELAY", "10"}};
    }
    RunResult run_at(const std::string& when, const std::vector<std::string>& args) {
        return run_quilt_at(when, args, dir_.path(), env());
    }
    // A run that is killed after 30 seconds, so that one that would block
    // fails at once rather than after the runner's two minutes.
    RunResult run_bounded(const std::vector<std::string>& args) {
        std::vector<std::string> full = {"-s", "KILL", "30", QUILT_BINARY};
        full.insert(full.end(), args.begin(), args.end());
        return run_program(find_program("timeout"), full, dir_.path(), env());
    }

    // The one segment file in "out", absolute.
    std::string segment_file() const {
        std::string found;
        for (const auto& e : fs::directory_iterator(path("out"))) {
            if (e.path().filename().string().starts_with("MYNET.")) {
                EXPECT_TRUE(found.empty()) << "more than one segment";
                found = e.path().string();
            }
        }
        EXPECT_FALSE(found.empty()) << "no segment";
        return found;
    }
};

// Last week's segment had both hubs; this week's would lose one, or most of
// its node lines. It is held back: this week's file, its diff, its
// submission and its batch file are not written, and the run ends with 3.
// MaxShrink lets a smaller segment through, and /F any.
TEST_F(PublishE2eTest, SegmentThatWouldLoseAPartOrShrinkIsHeldBack) {
    struct Case {
        const char* what;
        const char* hub200;      // this week's update of Hub 200; nullptr: none
        const char* max_shrink;  // k_omit: the default, 10
        bool force;
        const char* held;  // why, or nullptr: published
    };
    const Case cases[] = {
        {"a part gone", nullptr, "", false, "part Hub 200 (HUB200.UPD) would be missing"},
        {"shrinking beyond MaxShrink", k_hub200_alone, "", false,
         "its node lines would fall from 7 to 4 (by 42.9%, more than MaxShrink 10%)"},
        {"shrinking within MaxShrink", k_hub200_alone, "50", false, nullptr},
        {"a part gone, forced", nullptr, "", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* d : {"out", "upd", "netmail"}) {
            fs::remove_all(path(d));
            fs::create_directories(path(d));
        }
        for (const char* f : {"quilt.log", "msgid.dat", "seg.bat"}) fs::remove(path(f));
        Keys extra = {{"OutDiff", "MYNDIFF"}, {"CreateBatch", "seg.bat"}, {"CallBatch", "nldiff"}};
        if (*c.max_shrink != '\0') extra.emplace_back("MaxShrink", c.max_shrink);
        configure(segment(extra));

        write_updates();
        RunResult r = run_at(k_week1, {"MYNET", "/P"});
        ASSERT_EQ(r.exit_code, 0) << r.out << log();
        ASSERT_EQ(entries(path("out")), std::set<std::string>{"MYNET.348"});
        fs::remove(path("seg.bat"));

        fs::remove(path("upd/HUB200.UPD"));
        if (c.hub200 != nullptr) write_file(path("upd/HUB200.UPD"), c.hub200);
        std::vector<std::string> args = {"MYNET", "/P"};
        if (c.force) args.emplace_back("/F");
        r = run_at(k_week2, args);
        if (c.held != nullptr) {
            EXPECT_EQ(r.exit_code, 3) << r.out;
            EXPECT_EQ(entries(path("out")), std::set<std::string>{"MYNET.348"});
            EXPECT_FALSE(exists(path("seg.bat")));
            EXPECT_EQ(fido_numbers(path("netmail")).size(), 1u) << "last week's submission only";
            EXPECT_TRUE(logged('!', std::string("Not publishing \"out/MYNET.355\": ") + c.held)) << log();
            EXPECT_TRUE(logged('!', "The previous segment \"out/MYNET.348\" stays")) << log();
            EXPECT_FALSE(logged('#', "created UPD out/MYNET.355")) << log();
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.out << log();
            EXPECT_EQ(entries(path("out")),
                      (std::set<std::string>{"MYNET.348", "MYNET.355", "MYNDIFF.355"}));
            EXPECT_TRUE(exists(path("seg.bat")));
            EXPECT_EQ(fido_numbers(path("netmail")).size(), 2u);
            EXPECT_EQ(logged('!', "Publishing \"out/MYNET.355\" as forced by /F; it would be held: "
                                  "part Hub 200 (HUB200.UPD) would be missing"),
                      c.force)
                << log();
        }
        // Whatever is published, the part without an update is named.
        EXPECT_EQ(logged('!', "No accepted update of part Hub 200 (HUB200.UPD)"), c.hub200 == nullptr)
            << log();
    }
}

// The coordinator's busy flag stays for all tries: the submission stays
// pending and the run ends with 3. A flag untouched for longer than
// BusyStale is named as such on every run that meets it. Once the flag is
// gone, the next run (no /P needed) makes the submission and forgets it.
TEST_F(PublishE2eTest, SubmissionBlockedByABusyFlagIsMadeByALaterRun) {
    struct Case {
        int age_hours;  // of the flag's last change
        bool stale;
    };
    const Case cases[] = {{0, false}, {13, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age_hours);
        for (const char* d : {"out", "outbound"}) {
            fs::remove_all(path(d));
            fs::create_directories(path(d));
        }
        fs::remove(path("quilt.log"));
        configure_outbound();
        write_updates();
        // A live process of another program holds the flag.
        write_file(path(k_flag), std::to_string(::getppid()) + "\n");
        fs::last_write_time(path(k_flag), fs::file_time_type::clock::now() - std::chrono::hours(c.age_hours));

        RunResult r = run_bounded({"MYNET", "/P"});
        EXPECT_EQ(r.exit_code, 3) << r.out;
        const std::string sent = segment_file();
        EXPECT_EQ(read_file(path("mynet.pnd")), sent + "\n");
        EXPECT_FALSE(exists(path(k_flow)));
        EXPECT_TRUE(exists(path(k_flag)));
        EXPECT_TRUE(logged('!', "Could not attach \"" + sent + "\": \"" + path(k_flag) +
                                    "\" stays busy"))
            << log();
        EXPECT_EQ(logged('!', "\"" + path(k_flag) + "\" has been busy since "), c.stale) << log();

        fs::remove(path(k_flag));
        r = run_bounded({"MYNET", "/T"});
        EXPECT_EQ(r.exit_code, 0) << r.out << log();
        EXPECT_EQ(read_file(path(k_flow)), sent + "\n");
        EXPECT_FALSE(exists(path("mynet.pnd")));
        EXPECT_TRUE(logged(':', "Submitting pending \"" + sent + "\"")) << log();

        // Nothing is pending any more: the next run sends nothing.
        r = run_bounded({"MYNET", "/T"});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(read_file(path(k_flow)), sent + "\n");
    }
}

// What a later run finds pending: a file that is gone is dropped; a newer
// edition's submission replaces it; a state file that is no regular file is
// refused without waiting on it.
TEST_F(PublishE2eTest, PendingSubmissionThatCannotOrNeedNotBeMadeIsDropped) {
    struct Case {
        const char* what;
        bool fifo;                   // the state file is a FIFO
        const char* pending;         // the file it names, below the test directory
        bool pending_exists;
        const char* sw;              // the run's switch
        int exit_code;
        std::string line;            // logged
    };
    const Case cases[] = {
        {"file gone", false, "out/MYNET.341", false, "/T", 3,
         "Dropped the pending submission of \"" + path("out/MYNET.341") +
             "\": the file no longer exists"},
        {"newer edition", false, "out/MYNET.341", true, "/P", 0,
         "Dropped the pending submission of \"" + path("out/MYNET.341") +
             "\": a newer edition replaces it"},
        {"state file a FIFO", true, "", false, "/T", 3, "mynet.pnd\": not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* d : {"out", "outbound"}) {
            fs::remove_all(path(d));
            fs::create_directories(path(d));
        }
        fs::remove(path("quilt.log"));
        fs::remove(path("mynet.pnd"));
        configure_outbound();
        write_updates();
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(path("mynet.pnd").c_str(), 0644), 0);
        } else {
            write_file(path("mynet.pnd"), path(c.pending) + "\n");
            if (c.pending_exists) write_file(path(c.pending), ";A\r\n");
        }

        const RunResult r = run_bounded({"MYNET", c.sw});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << log();
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
        if (c.fifo) {
            EXPECT_EQ(fs::status(path("mynet.pnd")).type(), fs::file_type::fifo);
            continue;
        }
        EXPECT_FALSE(exists(path("mynet.pnd")));
        if (c.pending_exists) {
            // The new edition alone goes out.
            fs::remove(path(c.pending));
            EXPECT_EQ(read_file(path(k_flow)), segment_file() + "\n");
        } else {
            EXPECT_FALSE(exists(path(k_flow)));
        }
    }
}

// A busy flag that a run of ours on this host left when it was killed (our
// PID inside, the process gone) is removed at once and the attach is made.
TEST_F(PublishE2eTest, BusyFlagOfAKilledRunOfOursIsRemoved) {
    configure_outbound();
    write_updates();
    fs::create_directories(path("outbound"));
    const std::string text = std::to_string(ended_pid()) + " " + host_name() + " quilt";
    write_file(path(k_flag), text + "\n");
    const RunResult r = run_bounded({"MYNET", "/P"});
    EXPECT_EQ(r.exit_code, 0) << r.out << log();
    EXPECT_FALSE(exists(path(k_flag)));
    EXPECT_FALSE(exists(path("mynet.pnd")));
    EXPECT_EQ(read_file(path(k_flow)), segment_file() + "\n");
    EXPECT_TRUE(logged('+', "Removed \"" + path(k_flag) + "\" (\"" + text + "\"), left by a run that ended early"))
        << log();
}

// A FIFO as the flow file or as the prolog never holds the run: it is
// refused with a line that says so, and the step counts as undone.
TEST_F(PublishE2eTest, FifosInsteadOfFilesNeverBlockTheRun) {
    configure_outbound();
    write_updates();
    fs::create_directories(path("outbound"));
    ASSERT_EQ(::mkfifo(path(k_flow).c_str(), 0644), 0);
    RunResult r = run_bounded({"MYNET", "/P"});
    EXPECT_EQ(r.exit_code, 3) << r.out << log();
    const std::string sent = segment_file();
    EXPECT_TRUE(logged('!', "Could not attach \"" + sent + "\": \"" + path(k_flow) +
                                "\" is not a regular file"))
        << log();
    EXPECT_EQ(read_file(path("mynet.pnd")), sent + "\n");
    EXPECT_EQ(fs::status(path(k_flow)).type(), fs::file_type::fifo);

    fs::remove(path("quilt.log"));
    ASSERT_EQ(::mkfifo(path("pro.txt").c_str(), 0644), 0);
    configure(segment({{"Type", "Composite"}, {"NetName", "MyNet"}, {"Prolog", "pro.txt"}}));
    r = run_bounded({"MYNET", "/P"});
    EXPECT_EQ(r.exit_code, 3) << r.out << log();
    EXPECT_TRUE(logged('!', "Could not open \"pro.txt\": not a regular file")) << log();
    EXPECT_TRUE(logged('#', "created UPD ")) << log();
}

}  // namespace
}  // namespace quilt::testing
