#pragma once
// Runs the real quilt executable for end-to-end tests.
#include <string>
#include <utility>
#include <vector>

namespace quilt::testing {

struct RunResult {
    int exit_code = -1;  // -1 when the program did not exit normally
    std::string out;     // standard output and standard error together
};

// Runs `program args...` in directory `cwd` with the environment of the test
// plus `env` (NAME, VALUE pairs; an empty VALUE unsets NAME). Waits at most
// 120 seconds.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd,
                      const std::vector<std::pair<std::string, std::string>>& env = {});

// The full path of a program found in PATH; fails the test (and returns
// the bare name) when it is not installed.
std::string find_program(const std::string& name);

// run_program on the quilt binary under test.
RunResult run_quilt(const std::vector<std::string>& args, const std::string& cwd,
                    const std::vector<std::pair<std::string, std::string>>& env = {});

// run_quilt under faketime pinned at `when` ("2026-12-18 10:00:00"). Skips the
// calling test (GTEST_SKIP must be used by the caller when has_faketime() is
// false).
bool has_faketime();
RunResult run_quilt_at(const std::string& when, const std::vector<std::string>& args,
                       const std::string& cwd,
                       const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace quilt::testing
