// Changes stopped half-way. WRITEMSG (with the message limit it enforces)
// and KILLMSG are run against bases of several shapes while the k-th write
// or size change they make fails, or every one from the k-th on fails, or
// the process is killed there, for every k until the change no longer
// reaches k; and once more with the run after such a stop stopped in its
// turn. Afterwards:
//   - a change that failed reported it, left a base whose chains and index
//     agree, and, when its message did not go in (or out), left both files
//     byte for byte as they were;
//   - a new object opens the base and writes the next message into it (a
//     stopped removal asked once more is finished), and then the base is
//     consistent and holds exactly the messages it should, each whole:
//     every message written before, a stopped one whole or not at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "msgbase/squish/squish.h"
#include "squish_check.h"
#include "support/tempdir.h"
#include "util/binio.h"

namespace quilt {
namespace {

using sqtest::check_base;

// ---- Stopping the k-th write ------------------------------------------------

enum class TStop { fail_one, fail_from, kill };

struct TStopState {
    int calls = 0;
    int at = 0;  // 0: count only
    TStop how = TStop::fail_one;
    bool hit = false;
};
TStopState g_stop;

TIoError stop_hook() {
    ++g_stop.calls;
    if (g_stop.at == 0 || g_stop.calls < g_stop.at) return TIoError::none;
    if (g_stop.calls > g_stop.at && g_stop.how == TStop::fail_one) return TIoError::none;
    g_stop.hit = true;
    if (g_stop.how == TStop::kill) raise(SIGKILL);
    return TIoError::no_space;
}

// Installs the hook for one scope.
struct THook {
    THook(int at, TStop how) {
        g_stop = TStopState{0, at, how, false};
        sq_write_hook = stop_hook;
    }
    ~THook() { sq_write_hook = nullptr; }
};

// ---- Bases of several shapes ------------------------------------------------

struct TMsg {
    std::string subj;
    std::size_t len;  // text length
};

// The text of a message: its subject repeated to `len` characters, so that
// every message's text is its own and a mixed-up one shows.
std::string text_of(const TMsg& m) {
    std::string t;
    while (t.size() < m.len) t += m.subj;
    t.resize(m.len);
    return t;
}

struct TShape {
    const char* what;
    std::vector<TMsg> written;        // written in this order, numbered from 1
    std::vector<std::string> killed;  // then deleted in this order
    std::uint32_t maxmsg = 0, skipmsg = 0;
    TMsg add;            // the message the stopped WRITEMSG writes, or
    std::string remove;  // the message the stopped KILLMSG deletes
    // A removal stopped in the middle of the message chain leaves a back
    // link that only the removal asked once more mends.
    bool needs_retry = false;
};

const TShape kShapes[] = {
    {"appended after two messages", {{"a", 20}, {"b", 20}}, {}, 0, 0, {"new", 40}, ""},
    {"the first message of an empty base", {}, {}, 0, 0, {"new", 40}, ""},
    {"into the only free frame", {{"f", 120}, {"k", 10}}, {"f"}, 0, 0, {"new", 60}, ""},
    {"into the first free frame", {{"f", 120}, {"s", 10}, {"k", 10}}, {"f", "s"}, 0, 0,
     {"new", 60}, ""},
    {"into the last free frame", {{"f", 120}, {"s", 10}, {"k", 10}}, {"s", "f"}, 0, 0,
     {"new", 60}, ""},
    {"into a free frame between two others",
     {{"s1", 10}, {"f", 120}, {"s2", 10}, {"k", 10}},
     {"s1", "f", "s2"},
     0,
     0,
     {"new", 60},
     ""},
    {"the limit deletes the first message", {{"a", 20}, {"b", 20}, {"c", 20}}, {}, 3, 0,
     {"new", 20}, ""},
    {"the limit deletes a middle message onto the free chain",
     {{"z", 5}, {"a", 20}, {"b", 20}, {"c", 20}},
     {"z"},
     3,
     1,
     {"new", 20},
     ""},
    {"KILLMSG of the first message", {{"a", 20}, {"b", 20}, {"c", 20}}, {}, 0, 0, {}, "a"},
    {"KILLMSG of a middle message onto the free chain",
     {{"z", 5}, {"a", 20}, {"b", 20}, {"c", 20}},
     {"z"},
     0,
     0,
     {},
     "b",
     true},
    {"KILLMSG of the last message", {{"a", 20}, {"b", 20}, {"c", 20}}, {}, 0, 0, {}, "c"},
    {"KILLMSG of the only message", {{"a", 20}}, {}, 0, 0, {}, "a"},
};

// Written by the runs after the stop; short enough to go into the frame of
// a message just deleted, where a removal left half-done would show.
const TMsg kNext{"next", 10};
const TMsg kLast{"last", 15};

std::int32_t uid_of(const TShape& sh, const std::string& subj) {
    for (std::size_t i = 0; i < sh.written.size(); ++i)
        if (sh.written[i].subj == subj) return static_cast<std::int32_t>(i + 1);
    return 0;
}

// The subjects a base holds after `add` is written into one holding `have`,
// the limit applied.
std::vector<std::string> with_added(const TShape& sh, std::vector<std::string> have,
                                    const std::string& add) {
    have.push_back(add);
    if (sh.maxmsg > 0 && sh.maxmsg > sh.skipmsg)
        while (have.size() > sh.maxmsg) have.erase(have.begin() + sh.skipmsg);
    return have;
}

class SquishStop : public ::testing::Test {
protected:
    std::uint16_t write(const TMsg& m) {
        TSquishMsgBase sq;
        if (!sq.INIT()) return 0xFFFF;
        sq.SETMSGPATH(fn);
        std::uint16_t rc = sq.OPENMSGBASE();
        if (rc != 0) return rc;
        sq.STARTNEWMSG();
        sq.SETTO("Coordinator");
        sq.SETSUBJ(m.subj);
        sq.DOSTRING(text_of(m));
        rc = sq.WRITEMSG();
        sq.CLOSEMSGBASE();
        return rc;
    }

    bool kill(std::int32_t uid) {
        TSquishMsgBase sq;
        if (!sq.INIT()) return false;
        sq.SETMSGPATH(fn);
        return sq.OPENMSGBASE() == 0 && sq.KILLMSG(uid);
    }

    // A new base of the shape, in a directory of its own; the subjects it
    // holds, in order.
    std::vector<std::string> build(const TShape& sh) {
        fn = dir.path() + "/b" + std::to_string(++bases) + "/netmail";
        TSquishMsgBase sq;
        EXPECT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn);
        EXPECT_EQ(sq.CREATEMSGBASE(0, 0), 0);
        std::vector<std::string> have;
        for (const auto& m : sh.written) {
            EXPECT_EQ(write(m), 0) << m.subj;
            have.push_back(m.subj);
            texts[m.subj] = text_of(m);
        }
        for (const auto& k : sh.killed) {
            EXPECT_TRUE(kill(uid_of(sh, k))) << k;
            have.erase(std::find(have.begin(), have.end(), k));
        }
        std::string d = testing::read_file(fn + ".sqd");
        binio::put32(reinterpret_cast<std::uint8_t*>(d.data()) + 12, sh.skipmsg);  // SKIPMSG
        binio::put32(reinterpret_cast<std::uint8_t*>(d.data()) + 124, sh.maxmsg);  // MAXMSG
        testing::write_file(fn + ".sqd", d);
        texts[sh.add.subj] = text_of(sh.add);
        texts[kNext.subj] = text_of(kNext);
        texts[kLast.subj] = text_of(kLast);
        return have;
    }

    // The operation of the shape: true when it reported success.
    bool operate(const TShape& sh) {
        if (sh.remove.empty()) return write(sh.add) == 0;
        return kill(uid_of(sh, sh.remove));
    }

    // Every message through the index, as subject and text; a message whose
    // text is not the one written under its subject fails the test.
    std::vector<std::string> read_back(const std::string& at) {
        std::vector<std::string> subjects;
        TSquishMsgBase sq;
        EXPECT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn);
        EXPECT_EQ(sq.OPENMSGBASE(), 0) << at;
        for (sq.SEEKFIRST(0); sq.SEEKFOUND() && subjects.size() < 100; sq.SEEKNEXT()) {
            sq.MSGTXTSTARTUP();
            std::string text;
            while (!sq.EOM && text.size() < 1000) {
                const char c = sq.GETCHAR();
                if (c != '\0') text += c;
            }
            subjects.push_back(sq.GETSUBJ());
            EXPECT_TRUE(texts.count(sq.GETSUBJ()) == 1 && texts[sq.GETSUBJ()] == text)
                << at << ": message \"" << sq.GETSUBJ() << "\" reads \"" << text << "\"";
        }
        return subjects;
    }

    // The next run after the stops: it opens the base and writes `last`
    // (and asks once more for the removal of the shape). Then the base must
    // be consistent and hold whole messages: the removal made, each message
    // of `maybe` (written by a stopped run) in or not, and `last`.
    void recover(const TShape& sh, const std::vector<std::string>& before,
                 const std::vector<std::string>& maybe, const TMsg& last, const std::string& at) {
        ASSERT_EQ(write(last), 0) << at;
        auto removed = before;
        if (!sh.remove.empty()) {
            removed.erase(std::find(removed.begin(), removed.end(), sh.remove));
            if (!sh.needs_retry) {
                // Without being asked again, the removal is whole or not at all.
                const auto v = check_base(fn);
                EXPECT_EQ(v.problem, "") << at << ", before asking again";
                EXPECT_TRUE(one_of(v.subjects, outcomes(sh, removed, maybe, last.subj)) ||
                            one_of(v.subjects, outcomes(sh, before, maybe, last.subj)))
                    << at << ", before asking again: " << joined(v.subjects);
            }
            (void)kill(uid_of(sh, sh.remove));
        }
        const auto v = check_base(fn);
        EXPECT_EQ(v.problem, "") << at;
        EXPECT_TRUE(one_of(v.subjects, outcomes(sh, removed, maybe, last.subj)))
            << at << ": " << joined(v.subjects);
        EXPECT_EQ(read_back(at), v.subjects) << at;
    }

    // What a base holding `have` may hold after each of `maybe` was written
    // or not, in order, and then `last`.
    static std::vector<std::vector<std::string>> outcomes(const TShape& sh,
                                                          const std::vector<std::string>& have,
                                                          const std::vector<std::string>& maybe,
                                                          const std::string& last) {
        std::vector<std::vector<std::string>> out;
        for (unsigned mask = 0; mask < (1u << maybe.size()); ++mask) {
            auto h = have;
            for (std::size_t i = 0; i < maybe.size(); ++i)
                if (mask & (1u << i)) h = with_added(sh, h, maybe[i]);
            out.push_back(with_added(sh, h, last));
        }
        return out;
    }

    static bool one_of(const std::vector<std::string>& v,
                       const std::vector<std::vector<std::string>>& options) {
        return std::find(options.begin(), options.end(), v) != options.end();
    }

    static std::string joined(const std::vector<std::string>& v) {
        std::string out;
        for (const auto& x : v) out += x + " ";
        return out;
    }

    // The subjects of the stopped operation's own message, if any.
    static std::vector<std::string> added(const TShape& sh) {
        return sh.remove.empty() ? std::vector<std::string>{sh.add.subj}
                                 : std::vector<std::string>{};
    }

    testing::TempDir dir;
    std::string fn;
    int bases = 0;
    std::map<std::string, std::string> texts;
};

// Whether the operation's effect is in the base: the added message is
// there, or the removed one is gone.
bool took_effect(const TShape& sh, const std::vector<std::string>& subjects) {
    const std::string& which = sh.remove.empty() ? sh.add.subj : sh.remove;
    const bool there = std::find(subjects.begin(), subjects.end(), which) != subjects.end();
    return sh.remove.empty() ? there : !there;
}

TEST_F(SquishStop, AFailedWriteIsUndoneAndTheBaseGoesOn) {
    for (const auto& sh : kShapes) {
        for (int k = 1;; ++k) {
            const auto before = build(sh);
            const std::string d0 = testing::read_file(fn + ".sqd");
            const std::string x0 = testing::read_file(fn + ".sqi");
            const std::string at = std::string(sh.what) + ", write " + std::to_string(k) + " fails";
            bool done = false;
            {
                THook hook(k, TStop::fail_one);
                done = operate(sh);
                if (!g_stop.hit) {
                    EXPECT_TRUE(done) << at;
                    EXPECT_GE(k, 5) << at;  // every operation makes four writes or more
                    break;
                }
            }
            EXPECT_FALSE(done) << at;
            const auto v = check_base(fn);
            EXPECT_EQ(v.problem, "") << at;
            if (!took_effect(sh, v.subjects)) {
                EXPECT_TRUE(testing::read_file(fn + ".sqd") == d0) << at;
                EXPECT_TRUE(testing::read_file(fn + ".sqi") == x0) << at;
            }
            recover(sh, before, added(sh), kNext, at);
            if (HasFailure()) return;
        }
    }
}

// Every write from the k-th on fails, the undoing included: what is left is
// what a killed process leaves, and the next run goes on from it.
TEST_F(SquishStop, AStorageThatStopsWritingLeavesABaseTheNextRunRepairs) {
    for (const auto& sh : kShapes) {
        for (int k = 1;; ++k) {
            const auto before = build(sh);
            const std::string at = std::string(sh.what) + ", writes fail from " + std::to_string(k);
            {
                THook hook(k, TStop::fail_from);
                const bool done = operate(sh);
                if (!g_stop.hit) break;
                EXPECT_FALSE(done) << at;
            }
            recover(sh, before, added(sh), kNext, at);
            if (HasFailure()) return;
        }
    }
}

TEST_F(SquishStop, AProcessKilledAtAnyWriteLeavesABaseTheNextRunRepairs) {
    for (const auto& sh : kShapes) {
        for (int k = 1;; ++k) {
            const auto before = build(sh);
            const std::string at = std::string(sh.what) + ", killed at write " + std::to_string(k);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                THook hook(k, TStop::kill);
                _exit(operate(sh) ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            if (!WIFSIGNALED(status)) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << at;
                break;
            }
            ASSERT_EQ(WTERMSIG(status), SIGKILL) << at;
            recover(sh, before, added(sh), kNext, at);
            if (HasFailure()) return;
        }
    }
}

// The run that comes after a stop, and repairs what it left, is stopped in
// its turn at each of its writes; the run after that still finds a base it
// repairs and goes on with.
TEST_F(SquishStop, ARepairThatStopsIsTakenUpByTheNextRun) {
    for (const auto& sh : kShapes) {
        bool first_hit = true;
        for (int k = 1; first_hit; ++k) {
            for (int j = 1;; ++j) {
                const auto before = build(sh);
                const std::string at = std::string(sh.what) + ", writes fail from " +
                                       std::to_string(k) + ", then from " + std::to_string(j);
                {
                    THook hook(k, TStop::fail_from);
                    (void)operate(sh);
                    first_hit = g_stop.hit;
                }
                if (!first_hit) break;
                bool second_hit = false;
                {
                    THook hook(j, TStop::fail_from);
                    (void)write(kNext);
                    second_hit = g_stop.hit;
                }
                auto maybe = added(sh);
                maybe.push_back(kNext.subj);
                recover(sh, before, maybe, kLast, at);
                if (HasFailure()) return;
                if (!second_hit) break;
            }
        }
    }
}

}  // namespace
}  // namespace quilt
