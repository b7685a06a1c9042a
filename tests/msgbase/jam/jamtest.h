#pragma once
// Small fixtures shared by the JAM tests: a base opened for the test, lock
// attempts that give up at once, a pinned clock and time zone, and a child
// process that holds the header lock the classic way other programs do.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "msgbase/jam/jam.h"
#include "util/generalp.h"

namespace quilt::testing {

struct JamBase {
    TJamMsgBase mb;
    std::uint16_t open_status = 0;
    explicit JamBase(const std::string& stem, TMsgMailType type = MMTNETMAIL) {
        EXPECT_TRUE(mb.INIT());
        mb.SETMSGPATH(stem);
        open_status = mb.OPENMSGBASE();
        mb.SETMAILTYPE(type);
    }
    ~JamBase() { (void)mb.CLOSEMSGBASE(); }
    // A netmail from 2:250/1 to 2:250/0 with one body line.
    std::uint16_t write(const std::string& to, const std::string& subject,
                        const std::string& line = "text") {
        mb.STARTNEWMSG();
        mb.SETFROM("Quillet");
        mb.SETORIG(TMsgAddr{2, 250, 1, 0, {}});
        mb.SETTO(to);
        mb.SETDEST(TMsgAddr{2, 250, 0, 0, {}});
        mb.SETSUBJ(subject);
        mb.SETLOCAL(true);
        mb.SETDATE("01-01-24");
        mb.SETTIME("12:00");
        mb.DOSTRINGLN(line);
        return mb.WRITEMSG();
    }
};

// Lock attempts that give up within milliseconds; restored afterwards.
class FastLocks {
public:
    explicit FastLocks(std::uint16_t tries = 2, std::uint16_t delay = 1, std::uint16_t wait = 5)
        : tries_(share::TRIES), delay_(share::TRYDELAY), wait_(share::LOCKWAIT) {
        share::TRIES = tries;
        share::TRYDELAY = delay;
        share::LOCKWAIT = wait;
    }
    ~FastLocks() {
        share::TRIES = tries_;
        share::TRYDELAY = delay_;
        share::LOCKWAIT = wait_;
    }

private:
    std::uint16_t tries_, delay_, wait_;
};

// The program clock pinned at a local moment, and the local time zone set to
// a fixed offset east of UTC (a POSIX TZ text such as "CET-1"); both restored
// afterwards.
class PinnedClock {
public:
    PinnedClock(TDateTimeRec moment, const char* tz) {
        if (const char* old = std::getenv("TZ")) old_tz_ = old;
        setenv("TZ", tz, 1);
        tzset();
        set_clock([moment] { return moment; });
    }
    ~PinnedClock() {
        set_clock(nullptr);
        if (old_tz_)
            setenv("TZ", old_tz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_tz_;
};

inline TDateTimeRec moment(std::uint16_t y, std::uint16_t mo, std::uint16_t d, std::uint16_t h,
                           std::uint16_t mi, std::uint16_t s) {
    TDateTimeRec dt;
    dt.YEAR = y;
    dt.MONTH = mo;
    dt.DAY = d;
    dt.HOUR = h;
    dt.MIN = mi;
    dt.SEC = s;
    return dt;
}

// A classic (process-owned) fcntl record lock on `path`, as other JAM
// programs take it, attempted once. 0 when taken, else the errno.
inline int classic_lock(int fd, short type, off_t start, off_t len) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return ::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : errno;
}

// A child process that takes the classic write lock on byte 0 of `jhr`,
// tells the parent, keeps it for `hold_ms` and ends. The parent waits in the
// constructor until the lock is held.
class ClassicHolder {
public:
    ClassicHolder(const std::string& jhr, int hold_ms) {
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            alarm(30);
            const int fd = ::open(jhr.c_str(), O_RDWR);
            const char ok = fd >= 0 && classic_lock(fd, F_WRLCK, 0, 1) == 0 ? 'L' : 'x';
            (void)!write(fds[1], &ok, 1);
            usleep(static_cast<useconds_t>(hold_ms) * 1000);
            _exit(ok == 'L' ? 0 : 1);
        }
        close(fds[1]);
        char c = 0;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
        EXPECT_EQ(c, 'L') << "the child could not take the lock";
        close(fds[0]);
    }
    ~ClassicHolder() { (void)finish(); }
    // Waits for the child; its exit code, -1 when it did not exit normally.
    int finish() {
        if (pid_ <= 0) return -1;
        int status = 0;
        const pid_t pid = pid_;
        pid_ = -1;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

private:
    pid_t pid_ = -1;
};

// Waits for a forked child; its exit code, -1 when it did not exit normally.
inline int wait_child(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace quilt::testing
