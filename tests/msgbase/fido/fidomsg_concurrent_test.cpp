#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "msgbase/fido/fidomsg.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using quilt::testing::read_file;
using quilt::testing::TempDir;

constexpr int k_writers = 2;
constexpr int k_messages = 30;

// One writer process: opens the area once and writes its messages; the exit
// status counts the failed writes.
[[noreturn]] void write_messages(const std::string& dir, int writer) {
    alarm(60);  // a hung writer must not hang the test
    int failures = 0;
    TFidoMsgBase m;
    if (!m.INIT()) _exit(101);
    m.SETMSGPATH(dir);
    if (m.OPENMSGBASE() != 0) _exit(100);
    m.SETMAILTYPE(MMTNETMAIL);
    for (int i = 0; i < k_messages; ++i) {
        m.STARTNEWMSG();
        m.SETFROM("writer " + std::to_string(writer));
        m.DOSTRINGLN("writer " + std::to_string(writer) + " message " + std::to_string(i));
        if (m.WRITEMSG() != 0) ++failures;
    }
    _exit(failures);
}

// Both writers start on an empty area, so both begin with number 2. Every
// message is published once, under the numbers 2 onward without a gap, and
// 1.msg is never written.
TEST(FidoConcurrent, TwoProcessesLoseNoMessage) {
    TempDir dir;
    pid_t pids[k_writers];
    for (int w = 0; w < k_writers; ++w) {
        pids[w] = fork();
        ASSERT_GE(pids[w], 0);
        if (pids[w] == 0) write_messages(dir.path(), w);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "writer killed";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed writes";
    }

    std::set<std::string> texts, others, names, expected_names;
    for (int n = 2; n < 2 + k_writers * k_messages; ++n) expected_names.insert(std::to_string(n) + ".msg");
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename();
        if (e.path().extension() != ".msg") {
            others.insert(name);
            continue;
        }
        ++files;
        names.insert(name);
        std::string m = read_file(e.path());
        ASSERT_GT(m.size(), 191u) << name;
        EXPECT_EQ(m.back(), '\0') << name;
        texts.insert(m.substr(190));
    }
    EXPECT_EQ(files, std::size_t{k_writers * k_messages});
    EXPECT_EQ(texts.size(), files);  // each message once, none overwritten
    EXPECT_EQ(names, expected_names);
    EXPECT_TRUE(others.empty()) << "left behind: " << *others.begin();
}

}  // namespace
}  // namespace quilt
