// The netmail area and the common message frame. The frame's calls are
// checked on a recording message base; numbering and temporary files on the
// real *.msg back end.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "app/netmail.h"
#include "app/quilt.h"
#include "msgbase/fido/fidomsg.h"
#include "log/log.h"
#include "support/fidoread.h"
#include "support/msgrecorder.h"
#include "support/tempdir.h"
#include "util/fd.h"
#include "util/generalp.h"

namespace quilt {
namespace {

using testing::TempDir;

// Each test gets a fresh configuration whose netmail area is a *.msg directory (kind letter F)
// inside a temporary directory, with own address 2:240/5 and a clock pinned to 1 February 2001
// 09:05:07. The dates in frames and the stamps in log lines therefore come out fixed.
class NetmailTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory has to exist before OPENNM: an F area whose directory is missing fails to
        // open (see OpeningFailures).
        std::filesystem::create_directories(dir_.file("netmail"));
        CFG = std::make_unique<TCfg>();
        // The back end receives the text after the kind letter as its path; FrameCallsInOrder
        // checks that it is this directory with its trailing slash.
        CFG->NETMAIL = "F" + dir_.file("netmail") + "/";
        // With MSGID unset, msgid.dat is read from and written to this master directory.
        CFG->MASTERDIR = dir_.path() + "/";
        STR2ADDR("2:240/5", CFG->OWNADDR);
        // MSGID in the environment would move msgid.dat elsewhere, so a value left by the shell or
        // by an earlier test is removed.
        unsetenv("MSGID");
        // SETDATE 02-01-01 (month-day-year), SETTIME 09:05 and the log stamp "01 Feb 09:05:07" all
        // come from this clock.
        set_clock([] {
            TDateTimeRec t;
            t.YEAR = 2001; t.MONTH = 2; t.DAY = 1; t.DAYOFWEEK = 4;
            t.HOUR = 9; t.MIN = 5; t.SEC = 7;
            return t;
        });
        // Zero means no log is open; each test that wants log lines opens its own.
        LH = 0;
    }
    void TearDown() override {
        // The default maker comes back, so a later test that does not call record_calls writes
        // real *.msg files again.
        set_msgbase_maker({});
        set_clock({});
        NM.reset();
        CFG.reset();
        unsetenv("MSGID");
    }

    // Writes one message through the frame; the body lines follow the kludges.
    void send(const std::string& dest, std::uint8_t flags, bool fattach = false,
              const std::vector<std::string>& body = {}) {
        TNetAddr d;
        STR2ADDR(dest, d);
        // ASSERT_* in a void helper returns only from the helper. The calling test goes on, but it
        // has already failed.
        ASSERT_TRUE(OPENNM());
        start_frame(d, "subject", flags, fattach);
        for (const auto& line : body) NM->DOSTRINGLN(line);
        finish_frame();
        // finish_frame closes the area as well as the message, so NM is empty afterwards.
        EXPECT_FALSE(NM);
    }

    TempDir dir_;
};

// Installs a recorder as the back end of every kind; returns its record.
testing::TRecording& record_calls() {
    // A static outlives every recorder the maker builds, and the capture-less lambda below can
    // reach it. Reassigning it on each call drops the record of the previous call.
    static testing::TRecording rec;
    rec = testing::TRecording{};
    // The kind letter is ignored, so every kind of area, even an unknown one, gets a recorder.
    set_msgbase_maker([](char) { return std::make_unique<testing::TMsgRecorder>(rec); });
    return rec;
}

// The recorded order runs from, origin, "Coordinator" as addressee, destination, subject, then the
// local bit, which is set although not requested. After them come the requested attribute bits,
// date and time, the MSGID and PID kludges, and last the body. No msgid.dat exists here, and the
// first serial is 1.
TEST_F(NetmailTest, FrameCallsInOrder) {
    testing::TRecording& rec = record_calls();
    send("2:240/100", k_flag_crash | k_flag_killsent, true, {"hello"});
    EXPECT_EQ(rec.path, dir_.file("netmail") + "/");
    EXPECT_EQ(rec.last_message(), (std::vector<std::string>{
                                      "SETFROM Quillet/2 0.9beta6",
                                      "SETORIG 2:240/5.0",
                                      "SETTO Coordinator",
                                      "SETDEST 2:240/100.0",
                                      "SETSUBJ subject",
                                      "SETLOCAL 1",
                                      "SETFATTACH 1",
                                      "SETCRASH 1",
                                      "SETKILLSENT 1",
                                      "SETDATE 02-01-01",
                                      "SETTIME 09:05",
                                      "DOKLUDGELN \x01MSGID: 2:240/5 00000001",
                                      "DOKLUDGELN \x01PID: Quillet/2 0.9beta6",
                                      "DOSTRINGLN hello",
                                  }));
    EXPECT_EQ(rec.messages_written, 1);
    // The frame closes the message base itself once the message is written.
    EXPECT_EQ(rec.calls.back(), "CLOSEMSGBASE");
    EXPECT_FALSE(NM);
}

// Traced by the cases: a point in the own address gives FMPT and a point in the destination gives
// TOPT. A zone change or the INTL flag gives INTL with destination then origin, points dropped. A
// domain appears, upper-cased, only in the MSGID.
TEST_F(NetmailTest, KludgeLinesByAddresses) {
    struct Case {
        const char* own;
        const char* dest;
        std::uint8_t flags;
        std::vector<std::string> kludges;
    } cases[] = {
        // own point, destination a node in the own zone: FMPT
        {"2:240/5.1", "2:240/0", 0, {"FMPT 1", "MSGID: 2:240/5.1 00000001", "PID: Quillet/2 0.9beta6"}},
        // both points, other zone: FMPT, TOPT and INTL with the nodes only
        {"2:240/5.1", "1:105/7.3", 0,
         {"FMPT 1", "TOPT 3", "INTL 1:105/7 2:240/5", "MSGID: 2:240/5.1 00000001",
          "PID: Quillet/2 0.9beta6"}},
        // same zone with the INTL flag
        {"2:240/5", "2:240/9", k_flag_intl,
         {"INTL 2:240/9 2:240/5", "MSGID: 2:240/5 00000001", "PID: Quillet/2 0.9beta6"}},
        // a domain shows in the MSGID only
        {"2:240/5@fidonet", "2:240/9", 0, {"MSGID: 2:240/5@FIDONET 00000001", "PID: Quillet/2 0.9beta6"}},
    };
    for (const auto& c : cases) {
        testing::TRecording& rec = record_calls();
        // With msgid.dat gone, every case can expect serial 00000001.
        std::filesystem::remove(dir_.file("msgid.dat"));
        STR2ADDR(c.own, CFG->OWNADDR);
        send(c.dest, c.flags);
        std::vector<std::string> kludges;
        for (const auto& call : rec.last_message()) {
            const std::string prefix = "DOKLUDGELN \x01";
            // rfind(prefix, 0) == 0 is a starts-with test. The ^A byte is part of the prefix, so
            // the cases list kludges without it.
            if (call.rfind(prefix, 0) == 0) kludges.push_back(call.substr(prefix.size()));
        }
        EXPECT_EQ(kludges, c.kludges) << c.own << " -> " << c.dest;
    }
}

// The notices sit on one shared record. The first send takes them and logs them with the "!" mark,
// and the second send finds none, so the line appears once.
TEST_F(NetmailTest, NoticesOfTheAreaAreLoggedOnce) {
    testing::TRecording& rec = record_calls();
    rec.notices = {"\"a/MSGINFO.BBS\" and \"a/msginfo.bbs\" differ only in case; using \"a/msginfo.bbs\""};
    LH = OPENLOG(1, dir_.file("q.log"), "QUILT", "B");
    send("2:240/9", 0);
    send("2:240/9", 0);
    CLOSELOG(LH);
    LH = 0;
    const std::string log = testing::read_file(dir_.file("q.log"));
    EXPECT_TRUE(rec.notices.empty());
    const std::string line = std::string("! 01 Feb 09:05:07 QUILT ") +
                             "\"a/MSGINFO.BBS\" and \"a/msginfo.bbs\" differ only in case; using \"a/msginfo.bbs\"\n";
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    // A search starting after the first hit must find nothing.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

// The message base status number goes into a second log line, indented and without a mark, after
// the error line. No message counts as written.
TEST_F(NetmailTest, FailedWriteIsLoggedWithItsStatus) {
    testing::TRecording& rec = record_calls();
    rec.write_status = k_status_no_space;
    LH = OPENLOG(1, dir_.file("q.log"), "QUILT", "B");
    send("2:240/9", 0);
    CLOSELOG(LH);
    LH = 0;
    const std::string log = testing::read_file(dir_.file("q.log"));
    EXPECT_NE(log.find("! 01 Feb 09:05:07 QUILT Couldn't write to netmail area!\n"
                       "  01 Feb 09:05:07 QUILT message base status 39\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(rec.messages_written, 0);
}

// A child process that numbers messages like one run of the program.
struct ChildRun {
    // Minus one marks a run that never started, when pipe or fork failed; finish_run reports it as
    // a fork failure.
    pid_t pid = -1;
    int out = -1;  // read end of the pipe that carries its serials
};

// Starts `body` in a child, which writes the serials it got to the pipe, one
// a line, and then ends the way the program does (exit, so the serials it did
// not use go back to msgid.dat) or, with `crash`, at once.
ChildRun start_run(const std::function<void(std::vector<std::string>&)>& body, bool crash = false) {
    int fds[2];
    // A failed pipe returns the default ChildRun, so finish_run fails the test instead of reading
    // a bad descriptor.
    if (::pipe(fds) != 0) return {};
    // Without this flush, stdio output buffered in the parent would be copied into the child and
    // written a second time when the child exits.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::vector<std::string> ids;
        body(ids);
        std::string text;
        for (const auto& id : ids) text += id + "\n";
        // Exit status 3 tells finish_run that the serials did not all reach the pipe.
        const bool sent = write_all(fds[1], text.data(), text.size()) == TIoError::none;
        ::close(fds[1]);
        // _exit skips exit handlers and static destructors, so the unused serials are not given
        // back, just as after a crash.
        if (crash) ::_exit(sent ? 0 : 3);
        // std::exit runs the exit handlers; that is the normal end whose effect on msgid.dat the
        // tests check.
        std::exit(sent ? 0 : 3);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

// The serials of a child started by start_run; fails the test when the child
// does not end cleanly within `limit` (it is then killed).
std::vector<std::string> finish_run(ChildRun run, std::chrono::seconds limit = std::chrono::seconds(30)) {
    EXPECT_GE(run.pid, 0) << "fork failed";
    if (run.pid < 0) return {};
    // One deadline covers the whole run, not each single read.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{run.out, POLLIN, 0};
        // A poll result of 0 means the time ran out with nothing to read; the child is killed so
        // that waitpid below cannot hang.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            ::kill(run.pid, SIGKILL);
            ADD_FAILURE() << "the run did not end within " << limit.count() << " s";
            break;
        }
        char buf[4096];
        const ssize_t n = ::read(run.out, buf, sizeof buf);
        // Zero is end of file, meaning the child closed the pipe or exited; a negative value ends
        // the loop the same way.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(run.out);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::vector<std::string> ids;
    std::size_t from = 0;
    // Only text ending in a newline becomes a serial; the child ends every serial with one.
    for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        ids.push_back(text.substr(from, nl - from));
    }
    return ids;
}

// One run that takes `count` serials.
std::vector<std::string> run_ids(int count, bool crash = false) {
    return finish_run(start_run(
        [count](std::vector<std::string>& ids) {
            for (int i = 0; i < count; ++i) ids.push_back(GETMSGID());
        },
        crash));
}

std::uint32_t serial_of(const std::string& id) {
    // MSGID serials are hexadecimal, e.g. "000000ff" gives 255, so this compares them as numbers.
    return static_cast<std::uint32_t>(std::stoul(id, nullptr, 16));
}

// Unix time in seconds: the lower bound for serials the program takes from the clock when
// msgid.dat cannot be used.
std::uint32_t seconds_now() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

TEST_F(NetmailTest, MsgidSerialsFromTheFileOrTheEnvironment) {
    // From msgid.dat in the master directory; the run gives back what it did
    // not use, so the next run goes on from there.
    testing::write_file(dir_.file("msgid.dat"), "255\r\n");
    // The file holds 255 in decimal; the serial is 255 in hex, 000000ff, and the run gives back
    // 256.
    EXPECT_EQ(run_ids(1), std::vector<std::string>{"000000ff"});
    EXPECT_EQ(testing::read_file(dir_.file("msgid.dat")), "256\r\n");
    // Two serials, 256 and 257, are 0x100 and 0x101, and 258 is written back.
    EXPECT_EQ(run_ids(2), (std::vector<std::string>{"00000100", "00000101"}));
    EXPECT_EQ(testing::read_file(dir_.file("msgid.dat")), "258\r\n");
    // Unreadable contents restart at 1.
    for (const char* bad : {"", "abc\r\n", "0\r\n", "99999999999\r\n", "12 3\r\n"}) {
        testing::write_file(dir_.file("msgid.dat"), bad);
        EXPECT_EQ(run_ids(1), std::vector<std::string>{"00000001"}) << bad;
        EXPECT_EQ(testing::read_file(dir_.file("msgid.dat")), "2\r\n") << bad;
    }
    // Only the first line counts, blanks around the number allowed.
    testing::write_file(dir_.file("msgid.dat"), " 26\t\n99\r\n");
    // Only " 26\t" counts; 26 is 0x1a, and the 99 on the second line is ignored.
    EXPECT_EQ(run_ids(1), std::vector<std::string>{"0000001a"});
    // The serial wraps.
    testing::write_file(dir_.file("msgid.dat"), " 4294967295 \r\n");
    EXPECT_EQ(run_ids(1), std::vector<std::string>{"ffffffff"});
    // After 4294967295 (0xffffffff) the next unused serial wraps to 0.
    EXPECT_EQ(testing::read_file(dir_.file("msgid.dat")), "0\r\n");
    // MSGID names another directory, without a trailing slash.
    std::filesystem::create_directories(dir_.file("ids"));
    setenv("MSGID", dir_.file("ids").c_str(), 1);
    // In the directory named by MSGID no file existed yet, so numbering starts at 1 and 3 is
    // written back.
    EXPECT_EQ(run_ids(2), (std::vector<std::string>{"00000001", "00000002"}));
    EXPECT_EQ(testing::read_file(dir_.file("ids/msgid.dat")), "3\r\n");
}

TEST_F(NetmailTest, MsgidBlockIsOnDiskBeforeItsFirstSerialSoACrashNeverRepeats) {
    // Traced: the run reserves 255..382 by writing 255 + 128 = 383 before it hands out 255. Killed
    // with _exit, it gives nothing back, and the next run starts at 383 (0x17f).
    testing::write_file(dir_.file("msgid.dat"), "255\r\n");
    // A run killed after three messages leaves the end of its block, 255 +
    // 128, and the next run starts there.
    EXPECT_EQ(run_ids(3, true), (std::vector<std::string>{"000000ff", "00000100", "00000101"}));
    EXPECT_EQ(testing::read_file(dir_.file("msgid.dat")), "383\r\n");
    EXPECT_EQ(run_ids(1), std::vector<std::string>{"0000017f"});
    EXPECT_EQ(testing::read_file(dir_.file("msgid.dat")), "384\r\n");
    // A run that uses its whole block reserves the next one.
    const auto ids = run_ids(130);
    ASSERT_EQ(ids.size(), 130u);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(serial_of(ids[i]), 384 + i);
    EXPECT_EQ(testing::read_file(dir_.file("msgid.dat")), "514\r\n");
}

TEST_F(NetmailTest, MsgidOverlappingRunsNeverRepeat) {
    // Six concurrent runs of 300 serials each make every run reserve a block more than once while
    // the others do the same.
    constexpr int k_runs = 6;
    constexpr int k_each = 300;  // more than one block per run
    std::vector<ChildRun> runs;
    for (int r = 0; r < k_runs; ++r) runs.push_back(start_run([](std::vector<std::string>& ids) {
        for (int i = 0; i < k_each; ++i) ids.push_back(GETMSGID());
    }));
    std::set<std::uint32_t> seen;
    for (auto& run : runs) {
        const auto ids = finish_run(run);
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(k_each));
        // Within one run the serials must rise strictly.
        for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(serial_of(ids[i - 1]), serial_of(ids[i]));
        // insert reports false for a serial already seen in any run.
        for (const auto& id : ids) EXPECT_TRUE(seen.insert(serial_of(id)).second) << "repeated " << id;
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(k_runs * k_each));
    // The file never went below what was handed out.
    const std::string stored = testing::read_file(dir_.file("msgid.dat"));
    // The number left in the file must be above every serial handed out, so a later run cannot
    // repeat one.
    EXPECT_GT(std::stoul(stored), *seen.rbegin()) << stored;
}

// A zero file-size limit lets no file grow, so the first two serials must come from the clock.
// Once the limit is restored, a block above them is reserved, and its unused rest is given back at
// exit.
TEST_F(NetmailTest, MsgidFailedWriteNeverReusesASerial) {
    testing::write_file(dir_.file("msgid.dat"), "10\r\n");
    const std::uint32_t before = seconds_now();
    const auto ids = finish_run(start_run([this](std::vector<std::string>& out) {
        // No file may grow, the log included: its lines are caught from the
        // console through a pipe.
        int console[2];
        // An early return hands back no serials, which fails the size check in the parent.
        if (::pipe(console) != 0) return;
        // The real stdout is kept so that descriptor 1 can be restored after the log echo has been
        // captured.
        const int saved_out = ::dup(1);
        ::dup2(console[1], 1);
        ::close(console[1]);
        LH = OPENLOG(1, dir_.file("q.log"), "QUILT", "B");
        LOGSETSCRLEVEL(LH, 5);
        // Ignoring SIGXFSZ makes a write over the limit fail with an error instead of killing the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit none = saved;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
        out.push_back(GETMSGID());
        out.push_back(GETMSGID());
        setrlimit(RLIMIT_FSIZE, &saved);
        out.push_back(GETMSGID());
        CLOSELOG(LH);
        LH = 0;
        // Buffered console output must reach the pipe before descriptor 1 is switched back.
        std::fflush(stdout);
        ::dup2(saved_out, 1);
        ::close(saved_out);
        std::string text;
        char buf[4096];
        // Both write ends are closed by now, so this read loop reaches end of file.
        for (ssize_t n; (n = ::read(console[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(console[0]);
        // The console text goes into a file so that the parent, which only sees the serials, can
        // check it.
        testing::write_file(dir_.file("console.txt"), text);
    }));
    ASSERT_EQ(ids.size(), 3u);
    // Taken from the clock while the file could not be written, then from a
    // block above them: never the stored 10 again, never one twice.
    EXPECT_GE(serial_of(ids[0]), before);
    EXPECT_LT(serial_of(ids[0]), serial_of(ids[1]));
    EXPECT_LT(serial_of(ids[1]), serial_of(ids[2]));
    // The value written back is the serial after the last one used; the rest of the reserved block
    // is returned.
    EXPECT_EQ(std::stoul(testing::read_file(dir_.file("msgid.dat"))), serial_of(ids[2]) + 1);
    const std::string console = testing::read_file(dir_.file("console.txt"));
    EXPECT_NE(console.find("! 01 Feb 09:05:07 QUILT Could not write \"" + dir_.file("msgid.dat") +
                           "\" (disk full); MSGID serial not taken from it\n"),
              std::string::npos)
        << console;
}

TEST_F(NetmailTest, MsgidThatIsNoRegularFileIsLeftAloneWithoutHanging) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    } cases[] = {
        // a FIFO blocks an open for reading until a writer comes
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        // an endless device read to its end fills the memory
        {"/dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_.file("msgid.dat");
        // The previous case's FIFO or link and its log are removed, so each case starts clean.
        std::filesystem::remove(path);
        std::filesystem::remove(dir_.file("q.log"));
        c.make(path);
        const std::uint32_t before = seconds_now();
        const auto ids = finish_run(start_run([this](std::vector<std::string>& out) {
                                        LH = OPENLOG(1, dir_.file("q.log"), "QUILT", "B");
                                        out.push_back(GETMSGID());
                                        out.push_back(GETMSGID());
                                        CLOSELOG(LH);
                                        LH = 0;
                                    }),
                                    std::chrono::seconds(10));
        ASSERT_EQ(ids.size(), 2u);
        // Refused serials come from the clock, the same as in the failed-write case.
        EXPECT_GE(serial_of(ids[0]), before);
        EXPECT_LT(serial_of(ids[0]), serial_of(ids[1]));
        const std::string log = testing::read_file(dir_.file("q.log"));
        EXPECT_NE(log.find("! 01 Feb 09:05:07 QUILT \"" + path +
                           "\" is not a regular file; MSGID serial not taken from it\n"),
                  std::string::npos)
            << log;
        // symlink_status does not follow the link, so this checks that the path itself was not
        // replaced by a regular file.
        const auto kind = std::filesystem::symlink_status(path).type();
        EXPECT_EQ(kind, c.what == std::string("fifo") ? std::filesystem::file_type::fifo
                                                      : std::filesystem::file_type::symlink);
    }
}

TEST_F(NetmailTest, UnwritableMsgidDirectoryIsLoggedAndNeverRepeats) {
    // Neither this directory nor any of its parents exists.
    setenv("MSGID", dir_.file("no/such/dir").c_str(), 1);
    const auto ids = finish_run(start_run([this](std::vector<std::string>& out) {
        LH = OPENLOG(1, dir_.file("q.log"), "QUILT", "B");
        for (int i = 0; i < 3; ++i) out.push_back(GETMSGID());
        CLOSELOG(LH);
        LH = 0;
    }));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_LT(serial_of(ids[0]), serial_of(ids[1]));
    EXPECT_LT(serial_of(ids[1]), serial_of(ids[2]));
    // The program does not create the missing directories.
    EXPECT_FALSE(testing::exists(dir_.file("no")));
    const std::string log = testing::read_file(dir_.file("q.log"));
    EXPECT_NE(log.find("! 01 Feb 09:05:07 QUILT Could not open \"" + dir_.file("no/such/dir/msgid.dat") +
                       "\" (not found); MSGID serial not taken from it\n"),
              std::string::npos)
        << log;
}

TEST_F(NetmailTest, NumberingFollowsExistingMessages) {
    // Existing messages 1 and 7; the new ones get 8 and 9, numbered above the highest and leaving
    // the gap unfilled.
    testing::write_file(dir_.file("netmail/1.msg"), std::string(191, '\0'));
    testing::write_file(dir_.file("netmail/7.msg"), std::string(191, '\0'));
    send("2:240/9", 0);
    send("2:240/9", 0);
    EXPECT_EQ(testing::fido_numbers(dir_.file("netmail")), (std::vector<int>{1, 7, 8, 9}));
}

TEST_F(NetmailTest, OpeningFailures) {
    struct Case {
        std::string netmail;
        const char* log;
    } cases[] = {
        {"X/some/where/", "Invalid type for netmail area!"},
        {"", "Invalid type for netmail area!"},
        {"F" + dir_.file("missing") + "/", "Couldn't open netmail area!"},
    };
    for (const auto& c : cases) {
        CFG->NETMAIL = c.netmail;
        // Each case reads back only its own log.
        std::filesystem::remove(dir_.file("q.log"));
        LH = OPENLOG(1, dir_.file("q.log"), "QUILT", "B");
        EXPECT_FALSE(OPENNM()) << c.netmail;
        EXPECT_FALSE(NM);
        CLOSELOG(LH);
        LH = 0;
        const std::string log = testing::read_file(dir_.file("q.log"));
        EXPECT_NE(log.find(std::string("! 01 Feb 09:05:07 QUILT ") + c.log + "\n"), std::string::npos)
            << c.netmail << "\n" << log;
    }
    // Lower-case kind letters work like upper-case ones.
    CFG->NETMAIL = "f" + dir_.file("netmail") + "/";
    ASSERT_TRUE(OPENNM());
    CLOSENM();
    EXPECT_FALSE(NM);
}

TEST_F(NetmailTest, AMessageStartedTwiceLeavesNoTemporaryFile) {
    ASSERT_TRUE(OPENNM());
    TNetAddr d;
    STR2ADDR("2:240/9", d);
    start_frame(d, "first", 0, false);
    // The second start discards the first message, which never becomes a file; only the second is
    // written.
    start_frame(d, "second", 0, false);
    finish_frame();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("netmail"))) {
        names.push_back(e.path().filename().string());
    }
    // Only 2.msg is left: no temporary file of the first start remains, and the second message
    // still got number 2.
    EXPECT_EQ(names, (std::vector<std::string>{"2.msg"}));
    testing::RawFidoMsg m;
    ASSERT_TRUE(testing::read_raw_fido(dir_.file("netmail/2.msg"), m));
    EXPECT_EQ(m.subject, "second");
}

}  // namespace
TEST(Netmail, ConvertsToMessageBaseAddress) {
    TNetAddr a;
    STR2ADDR("2:240/5.1@fidonet", a);
    TMsgAddr m;
    // Preset so the check below shows the conversion overwrites the domain.
    m.DOMAIN = "STALE";
    TNETADDR2MSGADDR(a, m);
    EXPECT_EQ(m.ZONE, 2);
    EXPECT_EQ(m.NET, 240);
    EXPECT_EQ(m.NODE, 5);
    EXPECT_EQ(m.POINT, 1);
    EXPECT_EQ(m.DOMAIN.str(), "FIDONET");
    // Point and domain are left out of this string.
    EXPECT_EQ(POINTLESSADDRSTR(m), "2:240/5");

    // A full 12-character domain fits the message base record unchanged.
    STR2ADDR("1:2/3@abcdefghijklmnop", a);
    // Traced: a 16-letter domain comes out as its first 12 letters, upper-cased.
    TNETADDR2MSGADDR(a, m);
    EXPECT_EQ(m.DOMAIN.str(), "ABCDEFGHIJKL");
}

}  // namespace quilt
