// The intake and the start of a run against what the world leaves lying
// about: names that are no regular files, updates too large to read, links
// to and copies of updates filed before, and the temporary files of runs
// that were killed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "e2e_fixture.h"

namespace quilt::testing {
namespace {

namespace fs = std::filesystem;

const char* const kClean =
    "Hub,100,Hub_Hundred,Town,Ann,1-555-0200,9600,CM\r\n,101,Node,Town,Bob,1-2-3,2400\r\n";
const char* const kClean200 =
    "Hub,200,Hub_Two,Town,Cy,1-555-0300,9600,CM\r\n,201,Node,Town,Dee,1-2-3,2400\r\n";

class RobustE2eTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        configure(segment({100, 200}));
    }
    // The segment MYNET with receipts on, the keys `more`, and a HUB part
    // for each of `hubs` (100: File=Hub,100,HUB100.UPD,2:240/100).
    static Keys segment(std::initializer_list<int> hubs, const Keys& more = {}) {
        Keys keys = {{"OutFile", "MYNET"}, {"NotifyErr", "yes"}, {"NotifyOk", "yes"}};
        keys.insert(keys.end(), more.begin(), more.end());
        for (const int hub : hubs) {
            const std::string n = std::to_string(hub);
            keys.emplace_back("File", "Hub," + n + ",HUB" + n + ".UPD,2:240/" + n);
        }
        return keys;
    }
    // The subjects of the messages in the netmail directory.
    std::vector<std::string> subjects() {
        std::vector<std::string> out;
        for (int n : fido_numbers(path("netmail"))) {
            RawFidoMsg m;
            EXPECT_TRUE(read_raw_fido(path("netmail/" + std::to_string(n) + ".msg"), m));
            out.push_back(m.subject);
        }
        return out;
    }
    // True when the log from byte `from` on holds `text` as a line of the
    // level shown by `mark` ('!' level 1, '+' level 2).
    bool logged(char mark, const std::string& text, std::size_t from = 0) const {
        const std::string all = log();
        for (std::size_t at = from; at < all.size();) {
            std::size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            std::string_view line(all.data() + at, end - at);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const std::string tail = " QUILT " + text;
            if (!line.empty() && line[0] == mark && line.size() >= tail.size() &&
                line.substr(line.size() - tail.size()) == tail) {
                return true;
            }
            at = end + 1;
        }
        return false;
    }
};

// A FIFO, a link to an endless device, a directory and a dangling link under
// the names of a part's update, plain or zipped, are never opened: each is
// named at level 1 and left where it is, and the other parts go on.
TEST_F(RobustE2eTest, NamesThatAreNoRegularFilesAreLoggedAndLeftAlone) {
    configure(segment({100, 200, 300, 400}));
    ASSERT_EQ(::mkfifo(path("in/HUB100.UPD").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", path("in/HUB300.UPD"));
    fs::create_directory(path("in/HUB300.ZPD"));            // the zipped name of HUB300.UPD
    fs::create_symlink(path("nowhere"), path("in/HUB400.UPD.zip"));
    write_file(path("in/HUB200.UPD"), kClean200);

    RunResult r = run({"MYNET", "/T"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    for (const char* name : {"in/HUB100.UPD", "in/HUB300.UPD", "in/HUB300.ZPD", "in/HUB400.UPD.zip"}) {
        EXPECT_TRUE(logged('!', "Not a regular file: \"" + std::string(name) + "\"; left where it is"))
            << name << "\n" << log();
        EXPECT_TRUE(fs::symlink_status(path(name)).type() != fs::file_type::not_found) << name;
    }
    EXPECT_EQ(fs::status(path("in/HUB100.UPD")).type(), fs::file_type::fifo);
    EXPECT_EQ(read_file(path("upd/HUB200.UPD")), kClean200);
    EXPECT_EQ(subjects(), std::vector<std::string>{"HUB200.UPD received: No errors"});
}

// An update is read no further than 16 MiB: the rest makes an error finding
// in the ERROR receipt, a level-1 line, and the update is rejected.
TEST_F(RobustE2eTest, UpdateLargerThanTheReadCapIsRejected) {
    const std::string line = ";S " + std::string(61, 'c') + "\r\n";  // 66 bytes
    std::string big = kClean;
    while (big.size() <= (std::size_t{16} << 20)) big += line;
    write_file(path("in/HUB100.UPD"), big);

    RunResult r = run({"MYNET", "/T"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(exists(path("upd/HUB100.UPD")));
    EXPECT_EQ(fs::file_size(path("bad/HUB100.UPD")), big.size());
    EXPECT_TRUE(logged('!', "Update \"in/HUB100.UPD\" is larger than 16 MiB; rejected")) << log();
    const std::vector<int> numbers = fido_numbers(path("netmail"));
    ASSERT_EQ(numbers.size(), 1u);
    RawFidoMsg m;
    ASSERT_TRUE(read_raw_fido(path("netmail/" + std::to_string(numbers[0]) + ".msg"), m));
    EXPECT_EQ(m.subject, "HUB100.UPD received: contained ERRORS!");
    // Lines 1 and 2 are the entries, then whole comment lines up to the cap.
    const std::size_t lines_read = 2 + ((std::size_t{16} << 20) - std::string(kClean).size()) / line.size() + 1;
    const std::string where = "Line " + std::to_string(lines_read + 1) + " > ";
    const auto at = std::find(m.lines.begin(), m.lines.end(), where);
    ASSERT_NE(at, m.lines.end()) << "no \"" << where << "\" in the receipt";
    ASSERT_NE(at + 1, m.lines.end());
    EXPECT_EQ(*(at + 1), "Error: Update larger than 16 MiB, not read beyond that");
}

// A name in the inbound that is the filed update itself (a hard link to the
// accepted or the rejected one) is removed: nothing is checked, answered or
// filed, and the filed update stays a regular file. (A symbolic link is
// never followed to find out what it is: it stays, see the intake's trust
// tests.)
TEST_F(RobustE2eTest, HardLinkToTheFiledUpdateIsRemovedWithoutACheck) {
    const struct {
        const char* what;
        const char* filed;  // directory of the filed update
    } cases[] = {{"hard link to the accepted update", "upd"},
                 {"hard link to the rejected update", "bad"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string filed = path(std::string(c.filed) + "/HUB100.UPD");
        write_file(filed, kClean);
        fs::create_hard_link(filed, path("in/HUB100.UPD"));
        const std::size_t log_at = exists(path("quilt.log")) ? log().size() : 0;

        RunResult r = run({"MYNET", "/T"});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_FALSE(fs::exists(fs::symlink_status(path("in/HUB100.UPD"))));
        EXPECT_EQ(fs::symlink_status(filed).type(), fs::file_type::regular);
        EXPECT_EQ(fs::hard_link_count(filed), 1u);
        EXPECT_EQ(read_file(filed), kClean);
        EXPECT_EQ(subjects(), std::vector<std::string>{});
        EXPECT_TRUE(logged('+', "\"in/HUB100.UPD\" is another name of \"" + std::string(c.filed) +
                                    "/HUB100.UPD\", filed before; removed without a second check",
                           log_at))
            << log().substr(log_at);
        fs::remove(filed);
    }
}

// A scratch directory on another file system than the test's own (/dev/shm
// is a tmpfs), removed at the end.
class OtherFileSystemDir {
public:
    OtherFileSystemDir() {
        char name[] = "/dev/shm/quilt-robust-XXXXXX";
        if (::mkdtemp(name) != nullptr) path_ = name;
    }
    ~OtherFileSystemDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

dev_t device_of(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Filing across file systems copies the update and then deletes its source;
// when the delete fails, the update is filed all the same and the log says
// what failed. The next run finds the source to be a copy of the filed
// update: it removes it and sends no second receipt.
TEST_F(RobustE2eTest, SourceLeftByAMoveAcrossFileSystemsIsFiledOnce) {
    OtherFileSystemDir inbound;
    ASSERT_FALSE(inbound.path().empty());
    ASSERT_NE(device_of(inbound.path()), device_of(path("upd")))
        << "the test needs /dev/shm on a file system of its own";
    configure(segment({100}), {{"MailDir", inbound.path()}});
    const std::string source = inbound.path() + "/HUB100.UPD";
    write_file(source, kClean);
    // The source's change time lies clearly before that of its copy, as
    // when a mailer left it there before the run.
    ::usleep(50 * 1000);

    // The first delete of a file in the inbound fails.
    RunResult first = run_quilt({"MYNET", "/T"}, dir_.path(),
                                {{"QUILT", dir_.path()},
                                 {"MSGID", ""},
                                 {"LD_PRELOAD", QUILT_FAULTINJECT_LIB},
                                 {"FAULTINJ_CALL", "unlink"},
                                 {"FAULTINJ_N", "1"},
                                 {"FAULTINJ_MODE", "eio"},
                                 {"FAULTINJ_PATH", inbound.path()}});
    ASSERT_EQ(first.exit_code, 0) << first.out;
    EXPECT_EQ(read_file(path("upd/HUB100.UPD")), kClean);
    EXPECT_EQ(read_file(source), kClean);
    const std::string first_log = log();
    EXPECT_TRUE(logged('!', "Could not delete \"" + source +
                                "\" (filed as \"upd/HUB100.UPD\"): input/output error"))
        << first_log;
    EXPECT_EQ(first_log.find("Could not move"), std::string::npos) << first_log;
    EXPECT_EQ(subjects(), std::vector<std::string>{"HUB100.UPD received: No errors"});

    RunResult second = run({"MYNET", "/T"});
    ASSERT_EQ(second.exit_code, 0) << second.out;
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(read_file(path("upd/HUB100.UPD")), kClean);
    EXPECT_TRUE(logged('+', "\"" + source + "\" is a copy of \"upd/HUB100.UPD\", filed before; "
                            "removed without a second check", first_log.size()))
        << log().substr(first_log.size());
    EXPECT_EQ(subjects(), std::vector<std::string>{"HUB100.UPD received: No errors"});

    // The same bytes sent again arrive after the filing: a new update,
    // checked and answered again.
    write_file(source, kClean);
    RunResult third = run({"MYNET", "/T"});
    ASSERT_EQ(third.exit_code, 0) << third.out;
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(read_file(path("upd/HUB100.UPD")), kClean);
    EXPECT_EQ(subjects(), (std::vector<std::string>{"HUB100.UPD received: No errors",
                                                    "HUB100.UPD received: No errors"}));
}

// The process id of a process that has ended.
pid_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// At start, after it holds the run lock, a run removes the temporary files
// that killed runs left beside the files they replace and the unfinished
// messages of a stored-message area, each with a log line. Names of other
// patterns, of running processes, and messages held open by a writer stay.
TEST_F(RobustE2eTest, TemporaryFilesOfEndedRunsAreRemovedAtStart) {
    configure(segment({100}, {{"CreateBatch", "batch/nl.bat"}, {"CallBatch", "call"}}));
    fs::create_directory(path("batch"));
    const std::string dead = std::to_string(ended_pid());
    const std::string alive = std::to_string(::getpid());
    const std::vector<std::string> stale = {
        "quilt.cfg.tmp" + dead + "_1",      // the configuration's write-back
        "out/MYNET.LST.tmp" + dead + "_2",  // the segment
        "out/MYNET.DIF.tmp" + dead + "_9",  // any file replaced in the output directory
        "upd/HUB100.UPD.tmp" + dead + "_3", // an update copied across file systems
        "bad/HUB200.UPD.tmp" + dead + "_4",
        "batch/nl.bat.tmp" + dead + "_5",   // the batch file
        "netmail/7",                        // an unfinished stored message
        "netmail/999",
    };
    const std::vector<std::string> kept = {
        "quilt.cfg.tmp" + alive + "_1",  // its writer still runs
        "out/MYNET.tmp",                 // the work file: not a temporary name
        "out/notes.tmp",
        "out/MYNET.LST.tmp" + dead,      // no counter
        "out/MYNET.LST.tmp0" + dead + "_1",
        "out/MYNET.LST.tmpx_1",
        "in/HUB100.tmp" + dead + "_1",   // the inbound is the senders' directory
        "netmail/8",                     // a stored message being written
        "netmail/1000",                  // beyond the temporary names
        "netmail/07",
        "netmail/12.msg",
    };
    for (const auto& name : stale) write_file(path(name), "x");
    for (const auto& name : kept) write_file(path(name), "x");
    // A writer holds its unfinished message open with a lock.
    const int held = ::open(path("netmail/8").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    struct flock fl{};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0x7FFFFFFF00000000LL;
    fl.l_len = 1;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &fl), 0);

    RunResult r = run({"MYNET", "/T"});
    ::close(held);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string text = log();
    for (const auto& name : stale) {
        EXPECT_FALSE(exists(path(name))) << name;
        // Named as found: under the directory as configured, or as resolved
        // for the configuration and the batch file.
        EXPECT_NE(text.find(fs::path(name).filename().string() + "\", left by a run that ended early\n"),
                  std::string::npos)
            << name << "\n" << text;
        EXPECT_TRUE(logged('+', "Removed \"" + path(name) + "\", left by a run that ended early") ||
                    logged('+', "Removed \"" + name + "\", left by a run that ended early"))
            << name << "\n" << text;
    }
    for (const auto& name : kept) EXPECT_TRUE(exists(path(name))) << name;
}

}  // namespace
}  // namespace quilt::testing
