// Failures of the write path: each one is reported by WRITEMSG and leaves
// neither a temporary file nor a half message in the area.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include "msgbase/fido/fidomsg.h"
#include "support/tempdir.h"

namespace {
bool g_fail_fsync = false;
}  // namespace

// This test program's fsync: the system's, unless a test makes it fail the
// way a device that cannot commit its data does.
extern "C" int fsync(int fd) {
    if (g_fail_fsync) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace quilt {
namespace {

using quilt::testing::TempDir;
using quilt::testing::write_file;

std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

std::unique_ptr<TFidoMsgBase> open_area(const std::string& dir) {
    auto base = std::make_unique<TFidoMsgBase>();
    EXPECT_TRUE(base->INIT());
    base->SETMSGPATH(dir);
    EXPECT_EQ(base->OPENMSGBASE(), 0);
    base->SETMAILTYPE(MMTNETMAIL);
    return base;
}

// No number can be had: the area's numbers are used up, or other writers
// take every number tried. The listing is taken before the back end is
// destroyed, so it is WRITEMSG itself that cleaned up.
TEST(FidoFailure, NoNumberLeavesNoTemporaryFile) {
    struct Case {
        const char* what;
        std::set<std::string> taken;  // regular files; names ending in "/" are directories
        std::uint16_t status;
    };
    std::set<std::string> many_dirs;  // entries the scan does not count, 1.msg .. 40.msg
    for (int n = 1; n <= 40; ++n) many_dirs.insert(std::to_string(n) + ".msg/");
    const Case cases[] = {
        {"65535.msg present", {"65535.msg"}, fidomsg::k_st_numbers_exhausted},
        {"every number tried is taken", many_dirs, fidomsg::k_st_publish_lost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::set<std::string> before;
        for (std::string name : c.taken) {
            if (name.back() == '/') {
                name.pop_back();
                std::filesystem::create_directory(dir.file(name));
            } else {
                write_file(dir.file(name), "x");
            }
            before.insert(name);
        }
        auto base = open_area(dir.path());
        base->STARTNEWMSG();
        base->DOSTRINGLN("never published");
        EXPECT_EQ(base->WRITEMSG(), c.status);
        EXPECT_EQ(listing(dir.path()), before);
    }
}

// A write that fails, in a child process whose file size limit makes the
// temporary file's writes fail with "file too large". The exit status is
// WRITEMSG's result.
struct SizeLimitCase {
    const char* what;
    rlim_t limit;
    std::size_t text;     // characters of text
    bool lift_before_end;  // the limit goes before WRITEMSG: the failure was passing
};

[[noreturn]] void write_under_limit(const std::string& dir, const SizeLimitCase& c) {
    alarm(60);
    std::signal(SIGXFSZ, SIG_IGN);
    TFidoMsgBase m;
    if (!m.INIT()) _exit(250);
    m.SETMSGPATH(dir);
    if (m.OPENMSGBASE() != 0) _exit(251);
    rlimit old{};
    if (getrlimit(RLIMIT_FSIZE, &old) != 0) _exit(252);
    rlimit low = old;
    low.rlim_cur = c.limit;
    if (setrlimit(RLIMIT_FSIZE, &low) != 0) _exit(253);
    m.STARTNEWMSG();
    m.SETFROM("writer");
    m.DOSTRING(std::string(c.text, 't'));
    m.SETSUBJ("set after the text");
    m.DOSTRINGLN("end");
    if (c.lift_before_end && setrlimit(RLIMIT_FSIZE, &old) != 0) _exit(254);
    const std::uint16_t status = m.WRITEMSG();
    _exit(status > 249 ? 249 : status);  // no destructor runs
}

TEST(FidoFailure, AFailedWriteIsReportedAndPublishesNothing) {
    const SizeLimitCase cases[] = {
        {"the final write-back fails", 100, 5, false},
        // The text outgrows the write buffer, so that part of it is written
        // before the end.
        {"a write inside the text fails", 20000, 80000, false},
        {"a write inside the text fails, later ones work", 20000, 80000, true},
    };
    for (const SizeLimitCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) write_under_limit(dir.path(), c);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "writer killed";
        EXPECT_EQ(WEXITSTATUS(status), k_status_no_space);
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{});
    }
}

TEST(FidoFailure, AFailedCommitToDiskPublishesNothing) {
    TempDir dir;
    auto base = open_area(dir.path());
    base->STARTNEWMSG();
    base->DOSTRINGLN("not on the disk");
    g_fail_fsync = true;
    const std::uint16_t status = base->WRITEMSG();
    g_fail_fsync = false;
    EXPECT_EQ(status, k_status_io);
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{});
    // The next message is written as usual.
    base->STARTNEWMSG();
    base->DOSTRINGLN("on the disk");
    EXPECT_EQ(base->WRITEMSG(), 0);
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"2.msg"});
}

// Works in another directory for as long as it lives.
class TCwd {
public:
    explicit TCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~TCwd() { std::filesystem::current_path(old_); }
    TCwd(const TCwd&) = delete;
    TCwd& operator=(const TCwd&) = delete;

private:
    std::filesystem::path old_;
};

// A setting longer than 110 characters names a directory the back end must
// not shorten: the cut name is another directory, here one that exists.
TEST(FidoFailure, ATooLongPathIsRefusedNeverCut) {
    TempDir dir;
    ASSERT_LT(dir.path().size(), 100u);
    const std::string outer = dir.path() + "/" + std::string(110 - dir.path().size() - 1, 'd');
    const std::string inner = outer + "/sub";
    const std::string cwd = dir.file("cwd");
    ASSERT_EQ(outer.size(), 110u);
    std::filesystem::create_directories(inner);
    std::filesystem::create_directory(cwd);
    for (const std::string& path : {inner, inner + "/"}) {
        TCwd in_cwd(cwd);  // an empty setting would mean this directory
        SCOPED_TRACE(path);
        TFidoMsgBase m;
        ASSERT_TRUE(m.INIT());
        m.SETMSGPATH(path);
        EXPECT_EQ(m.OPENMSGBASE(), k_status_too_long);
        EXPECT_FALSE(m.MSGBASEEXISTS());
        EXPECT_EQ(m.CREATEMSGBASE(100, 14), k_status_too_long);
        m.STARTNEWMSG();
        m.DOSTRINGLN("text");
        EXPECT_EQ(m.WRITEMSG(), k_status_too_long);
    }
    EXPECT_EQ(listing(outer), std::set<std::string>{"sub"});
    EXPECT_EQ(listing(inner), std::set<std::string>{});
    EXPECT_EQ(listing(cwd), std::set<std::string>{});

    // 110 characters, with or without the final "/", are still taken.
    for (const std::string& path : {outer, outer + "/"}) {
        auto base = open_area(path);
        base->STARTNEWMSG();
        EXPECT_EQ(base->WRITEMSG(), 0);
    }
    EXPECT_EQ(listing(outer), (std::set<std::string>{"2.msg", "3.msg", "sub"}));
}

// Before INIT the back end has no work area: every operation is refused
// and touches nothing.
TEST(FidoSetUp, NothingHappensBeforeInit) {
    TempDir dir;
    TFidoMsgBase m;
    m.SETMSGPATH(dir.path());
    EXPECT_EQ(m.OPENMSGBASE(), k_status_invalid);
    EXPECT_FALSE(m.MSGBASEEXISTS());
    m.STARTNEWMSG();
    m.SETFROM("nobody");
    m.DOSTRINGLN("text");
    EXPECT_EQ(m.WRITEMSG(), k_status_invalid);
    m.SEEKFIRST(1);
    EXPECT_FALSE(m.SEEKFOUND());
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{});

    ASSERT_TRUE(m.INIT());
    m.SETMSGPATH(dir.path());
    EXPECT_EQ(m.OPENMSGBASE(), 0);
}

}  // namespace
}  // namespace quilt
