// The fault-injection library itself: which call it fails, how, and what it
// reports, seen through a probe program that makes one call of each kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/runquilt.h"
#include "support/tempdir.h"

namespace quilt::testing {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// What the probe prints when nothing fails, one line per call in its order.
const std::vector<std::string> k_clean_transcript = {
    "open ok",       // a.txt
    "write ok",      // "1"
    "write ok",      // "2"
    "pwrite ok",     // "3" at 2
    "fsync ok",      //
    "ftruncate ok",  // to 2 bytes
    "close ok",      //
    "rename ok",     // a.txt -> b.txt
    "renameat2 ok",  // b.txt -> c.txt
    "fopen ok",      // d.txt
    "fwrite ok",     // "4"
    "fflush ok",     //
    "fclose ok",     //
    "open ok",       // skip.txt
    "write ok",      // "5"
    "close ok",      //
    "unlink ok",     // d.txt
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

struct Case {
    const char* name;
    Env env;                                            // FAULTINJ_* settings
    std::vector<std::pair<std::size_t, const char*>> changed;  // transcript lines that differ ("" = not printed)
    std::size_t killed_after;                           // lines printed before a kill, or 0
    const char* report;                                 // expected "hit" line, or ""
    std::optional<std::string> c_txt;                   // content of c.txt; none when absent
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FaultInjectTest : public ::testing::TestWithParam<Case> {
protected:
    TempDir dir_;
};

TEST_P(FaultInjectTest, FailsOrKillsExactlyTheChosenCall) {
    const Case& c = GetParam();
    Env env = c.env;
    env.emplace_back("LD_PRELOAD", QUILT_FAULTINJECT_LIB);
    env.emplace_back("FAULTINJ_REPORT", dir_.file("report"));
    if (std::none_of(env.begin(), env.end(), [](const auto& e) { return e.first == "FAULTINJ_PROGRAM"; }))
        env.emplace_back("FAULTINJ_PROGRAM", "faultinject_probe");
    RunResult r = run_program(QUILT_FAULTINJECT_PROBE, {dir_.path()}, dir_.path(), env);

    std::vector<std::string> want = k_clean_transcript;
    if (c.killed_after) want.resize(c.killed_after);
    for (auto it = c.changed.rbegin(); it != c.changed.rend(); ++it) {
        if (*it->second)
            want[it->first] = it->second;
        else
            want.erase(want.begin() + static_cast<std::ptrdiff_t>(it->first));
    }
    EXPECT_EQ(lines_of(r.out), want);
    EXPECT_EQ(r.exit_code, c.killed_after ? -1 : 0);

    const std::string report = exists(dir_.file("report")) ? read_file(dir_.file("report")) : "";
    if (*c.report) {
        EXPECT_NE(report.find(c.report), std::string::npos) << report;
    } else {
        EXPECT_EQ(report.find("hit "), std::string::npos) << report;
    }
    // A killed process reports no totals; one that ends does.
    EXPECT_EQ(report.find("calls ") != std::string::npos, c.killed_after == 0 && !report.empty()) << report;

    if (c.c_txt) {
        ASSERT_TRUE(exists(dir_.file("c.txt")));
        EXPECT_EQ(read_file(dir_.file("c.txt")), *c.c_txt);
    } else {
        EXPECT_FALSE(exists(dir_.file("c.txt")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FaultInjectTest,
    ::testing::Values(
        // Counting only: every call passes, c.txt is "12".
        Case{"CountOnly", {}, {}, 0, "", "12"},
        // The second write fails: "2" never lands (the pwrite of "3" at 2
        // leaves a hole, cut back to 2 bytes).
        Case{"SecondWrite", {{"FAULTINJ_CALL", "write"}, {"FAULTINJ_N", "2"}, {"FAULTINJ_MODE", "enospc"}},
             {{2, "write ENOSPC"}}, 0, "hit write 2 enospc", std::string("1\0", 2)},
        // The third write is the fwrite of a stream.
        Case{"StreamWrite", {{"FAULTINJ_CALL", "write"}, {"FAULTINJ_N", "3"}, {"FAULTINJ_MODE", "eio"}},
             {{10, "fwrite EIO"}}, 0, "hit write 3 eio", "12"},
        Case{"Pwrite", {{"FAULTINJ_CALL", "pwrite"}, {"FAULTINJ_N", "1"}, {"FAULTINJ_MODE", "eio"}},
             {{3, "pwrite EIO"}}, 0, "hit pwrite 1 eio", "12"},
        Case{"Fsync", {{"FAULTINJ_CALL", "fsync"}, {"FAULTINJ_N", "1"}, {"FAULTINJ_MODE", "enospc"}},
             {{4, "fsync ENOSPC"}}, 0, "hit fsync 1 enospc", "12"},
        // A failed ftruncate leaves the 3 bytes written.
        Case{"Ftruncate", {{"FAULTINJ_CALL", "ftruncate"}, {"FAULTINJ_N", "1"}, {"FAULTINJ_MODE", "eio"}},
             {{5, "ftruncate EIO"}}, 0, "hit ftruncate 1 eio", "123"},
        // fclose is the second close.
        Case{"StreamClose", {{"FAULTINJ_CALL", "close"}, {"FAULTINJ_N", "2"}, {"FAULTINJ_MODE", "enospc"}},
             {{12, "fclose ENOSPC"}}, 0, "hit close 2 enospc", "12"},
        // A failed rename leaves a.txt, so the next rename finds no b.txt.
        Case{"Rename", {{"FAULTINJ_CALL", "rename"}, {"FAULTINJ_N", "1"}, {"FAULTINJ_MODE", "eio"}},
             {{7, "rename EIO"}, {8, "renameat2 other"}}, 0, "hit rename 1 eio", std::nullopt},
        // renameat2 through syscall() is counted; a kill stops the process
        // before the call, so c.txt never appears.
        Case{"KillAtRenameat2", {{"FAULTINJ_CALL", "renameat2"}, {"FAULTINJ_N", "1"}, {"FAULTINJ_MODE", "kill"}},
             {}, 8, "hit renameat2 1 kill", std::nullopt},
        // fopen is the second open; without a stream the probe skips its
        // three calls.
        Case{"StreamOpen", {{"FAULTINJ_CALL", "open"}, {"FAULTINJ_N", "2"}, {"FAULTINJ_MODE", "enospc"}},
             {{9, "fopen ENOSPC"}, {10, ""}, {11, ""}, {12, ""}, {16, "unlink other"}}, 0, "hit open 2 enospc", "12"},
        // Only calls on files whose path holds "skip" count: its open is
        // the first, its write the first write.
        Case{"PathOpen", {{"FAULTINJ_CALL", "open"}, {"FAULTINJ_N", "1"}, {"FAULTINJ_MODE", "eio"}, {"FAULTINJ_PATH", "skip"}},
             {{13, "open EIO"}, {14, "write other"}, {15, "close other"}}, 0, "hit open 1 eio", "12"},
        Case{"PathWrite", {{"FAULTINJ_CALL", "write"}, {"FAULTINJ_N", "1"}, {"FAULTINJ_MODE", "eio"}, {"FAULTINJ_PATH", "skip"}},
             {{14, "write EIO"}}, 0, "hit write 1 eio", "12"},
        Case{"Unlink", {{"FAULTINJ_CALL", "unlink"}, {"FAULTINJ_N", "1"}, {"FAULTINJ_MODE", "eio"}},
             {{16, "unlink EIO"}}, 0, "hit unlink 1 eio", "12"},
        // A sticky fault fails every later call of the kind as well.
        Case{"StickyWrite", {{"FAULTINJ_CALL", "write"}, {"FAULTINJ_N", "2"}, {"FAULTINJ_MODE", "enospc"}, {"FAULTINJ_STICKY", "1"}},
             {{2, "write ENOSPC"}, {10, "fwrite ENOSPC"}, {11, "fflush ENOSPC"}, {14, "write ENOSPC"}}, 0,
             "hit write 2 enospc", std::string("1\0", 2)},
        // In a process of another name nothing is counted or failed.
        Case{"OtherProgram", {{"FAULTINJ_CALL", "write"}, {"FAULTINJ_N", "1"}, {"FAULTINJ_MODE", "kill"}, {"FAULTINJ_PROGRAM", "quilt"}},
             {}, 0, "", "12"}),
    [](const ::testing::TestParamInfo<Case>& param_info) { return std::string(param_info.param.name); });

// The totals line counts every call of each kind.
TEST(FaultInjectCount, ReportsTheCallsOfEachKind) {
    TempDir dir;
    RunResult r = run_program(QUILT_FAULTINJECT_PROBE, {dir.path()}, dir.path(),
                              {{"LD_PRELOAD", QUILT_FAULTINJECT_LIB},
                               {"FAULTINJ_PROGRAM", "faultinject_probe"},
                               {"FAULTINJ_REPORT", dir.file("report")}});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(dir.file("report")),
              "calls write=5 pwrite=1 rename=1 renameat2=1 fsync=1 open=3 close=3 ftruncate=1 unlink=1\n");
}

}  // namespace
}  // namespace quilt::testing
