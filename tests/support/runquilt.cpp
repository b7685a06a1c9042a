/*
 * Runs a child process for end-to-end tests: fork, send both output streams into one pipe, exec,
 * then poll the pipe and waitpid until the child exits or 120 seconds pass. run_quilt and
 * run_quilt_at only choose the program and arguments, and find_program searches PATH.
 */
#include "support/runquilt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace quilt::testing {

namespace {

#ifndef QUILT_BINARY
// execv does not search PATH, so a relative binary path resolves against cwd after the chdir.
#define QUILT_BINARY "quilt"
#endif

// Only these two fixed paths are tried; an empty result means faketime is unavailable.
std::string faketime_program() {
    for (const char* p : {"/usr/bin/faketime", "/usr/local/bin/faketime"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return {};
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd,
                      const std::vector<std::pair<std::string, std::string>>& env) {
    RunResult result;
    int pipefd[2];
    // On pipe or fork failure the result keeps exit code -1 and no output.
    if (pipe(pipefd) != 0) return result;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return result;
    }
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        close(pipefd[1]);
        // Standard input reads from /dev/null, so a child that reads it gets end of file instead
        // of waiting.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        // A failed chdir exits with 127, the same code as a failed execv.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        for (const auto& [name, value] : env) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    bool done = false;
    char buf[4096];
    while (true) {
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
        // After exit, the loop stops at end of file or at an empty non-blocking read, so a
        // descendant holding the pipe open cannot stall it.
        if (done && n <= 0) break;
        if (!done) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                done = true;
                continue;  // drain what is left
            }
            // On timeout the child is killed and reaped; status -1 leaves exit_code at -1.
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                done = true;
                status = -1;
                continue;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(pipefd[0]);
    if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

RunResult run_quilt(const std::vector<std::string>& args, const std::string& cwd,
                    const std::vector<std::pair<std::string, std::string>>& env) {
    return run_program(QUILT_BINARY, args, cwd, env);
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t pos = 0;
    while (pos <= dirs.size()) {
        // Splits at ':', the last piece ending at the string's end; /usr/bin:/bin tries
        // /usr/bin/name, then /bin/name.
        const std::size_t end = std::min(dirs.find(':', pos), dirs.size());
        const std::string candidate = dirs.substr(pos, end - pos) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        pos = end + 1;
    }
    ADD_FAILURE() << name << " is not installed";
    return name;
}

bool has_faketime() { return !faketime_program().empty(); }

RunResult run_quilt_at(const std::string& when, const std::vector<std::string>& args,
                       const std::string& cwd,
                       const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> full{"-f", "@" + when, QUILT_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    auto env2 = env;
    // Added after the caller's pairs, and the child applies pairs in order, so TZ is UTC whatever
    // the caller passed.
    env2.emplace_back("TZ", "UTC");
    // Without faketime the program path is empty, execv fails and the exit code is 127.
    return run_program(faketime_program(), full, cwd, env2);
}

}  // namespace quilt::testing
