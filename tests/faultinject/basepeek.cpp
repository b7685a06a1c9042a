/*
 * Builds message-base back ends by letter, prepares test netmail areas below a directory, and
 * reads an area back in a forked child. The child walks every message with read_area and turns it
 * into length-prefixed texts, which it writes to a pipe. The parent collects them, waits for the
 * child, and turns a signal or bad exit into an error text; otherwise decode rebuilds the
 * messages. msgid_serials and form_of then let tests compare messages while ignoring MSGID
 * serials.
 */
#include "faultinject/basepeek.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "msgbase/ezycom/ezycom.h"
#include "msgbase/fido/fidomsg.h"
#include "msgbase/hudson/hudson.h"
#include "msgbase/jam/jam.h"
#include "msgbase/squish/squish.h"

namespace quilt::testing {

namespace {

// Far more than any test writes; a reader that finds more is looping.
constexpr int k_max_msgs = 5000;
// Per-message cap of 1 MiB characters; passing it is reported as a text without end.
constexpr int k_max_chars = 1 << 20;
// The child arms alarm with this; a SIGALRM death becomes "reader did not finish".
constexpr int k_child_seconds = 20;

// The point is always written, so a node address comes out as e.g. "2:123/0.0".
std::string addr_text(const TMsgAddr& a) {
    return std::to_string(a.ZONE) + ":" + std::to_string(a.NET) + "/" + std::to_string(a.NODE) + "." +
           std::to_string(a.POINT);
}

// Each text goes out as its length, ':', and its bytes.
void put(std::string& out, const std::string& text) {
    out += std::to_string(text.size());
    out += ':';
    out += text;
}

// Reads one text written by put, starting at `at`, and moves `at` past it. For example,
// "3:abc2:hi" at 0 gives "abc" and leaves `at` at 5. It fails on a missing colon, on a non-digit
// before the colon, or on a length running past the end.
bool take(const std::string& in, std::size_t& at, std::string& text) {
    std::size_t colon = in.find(':', at);
    if (colon == std::string::npos) return false;
    std::size_t len = 0;
    for (std::size_t i = at; i < colon; ++i) {
        if (in[i] < '0' || in[i] > '9') return false;
        len = len * 10 + static_cast<std::size_t>(in[i] - '0');
    }
    if (colon + 1 + len > in.size()) return false;
    text = in.substr(colon + 1, len);
    at = colon + 1 + len;
    return true;
}

// In the child: the area as text for the parent ("E" and a reason, or "M"
// and the messages).
std::string read_area(char kind, const std::string& location) {
    // Null covers both an unknown letter and a failed INIT.
    auto base = make_msgbase(kind);
    if (!base) return "Eno such kind";
    base->SETMSGPATH(location);
    if (std::uint16_t st = base->OPENMSGBASE(); st != 0) return "EOPENMSGBASE status " + std::to_string(st);
    base->SETMAILTYPE(MMTNETMAIL);
    std::string out = "M";
    base->SEEKFIRST(1);
    int count = 0;
    while (base->SEEKFOUND()) {
        if (++count > k_max_msgs) return "Emore than " + std::to_string(k_max_msgs) + " messages";
        base->INITMSGHDR();
        base->MSGTXTSTARTUP();
        TMsgAddr orig, dest;
        base->GETORIG(orig);
        base->GETDEST(dest);
        std::string flags;
        flags += base->ISLOCAL() ? 'L' : '-';
        flags += base->ISCRASH() ? 'C' : '-';
        flags += base->ISFATTACH() ? 'A' : '-';
        flags += base->ISKILLSENT() ? 'K' : '-';
        put(out, base->GETFROM());
        put(out, base->GETTO());
        put(out, base->GETSUBJ());
        put(out, addr_text(orig));
        put(out, addr_text(dest));
        put(out, flags);
        std::vector<std::string> lines;
        std::string cur;
        int chars = 0;
        // Each character is counted before it is read, so a base whose EOM never turns true stops
        // at k_max_chars.
        while (!base->EOM) {
            if (++chars > k_max_chars) return "Ea message text without end";
            char c = base->GETCHAR();
            if (c == '\r') {
                lines.push_back(cur);
                cur.clear();
            } else if (c != '\n' && c != '\0') {
                cur.push_back(c);
            }
        }
        // A last line without a closing CR is kept only when non-empty.
        if (!cur.empty()) lines.push_back(cur);
        // The line count goes out as its own text so decode knows how many line texts follow the
        // six header texts.
        put(out, std::to_string(lines.size()));
        for (const auto& l : lines) put(out, l);
        base->SEEKNEXT();
    }
    base->CLOSEMSGBASE();
    return out;
}

// An empty input means the child wrote nothing. A leading 'E' carries the child's reason;
// otherwise, after the leading 'M', each record is from, to, subject, orig, dest, a four-letter
// flag text, a count and that many lines.
PeekResult decode(const std::string& in) {
    PeekResult r;
    if (in.empty()) {
        r.error = "reader gave nothing";
        return r;
    }
    if (in[0] == 'E') {
        r.error = in.substr(1);
        return r;
    }
    std::size_t at = 1;
    while (at < in.size()) {
        PeekMsg m;
        std::string flags, count;
        if (!take(in, at, m.from) || !take(in, at, m.to) || !take(in, at, m.subject) || !take(in, at, m.orig) ||
            !take(in, at, m.dest) || !take(in, at, flags) || !take(in, at, count) || flags.size() != 4) {
            r.error = "reader output cut";
            return r;
        }
        m.local = flags[0] == 'L';
        m.crash = flags[1] == 'C';
        m.fattach = flags[2] == 'A';
        m.killsent = flags[3] == 'K';
        const std::size_t n = std::stoul(count);
        for (std::size_t i = 0; i < n; ++i) {
            std::string line;
            if (!take(in, at, line)) {
                r.error = "reader output cut";
                return r;
            }
            m.lines.push_back(line);
        }
        r.msgs.push_back(std::move(m));
    }
    return r;
}

}  // namespace

std::unique_ptr<TMsgBase> make_msgbase(char kind) {
    std::unique_ptr<TMsgBase> base;
    switch (kind) {
        case 'F': base = std::make_unique<TFidoMsgBase>(); break;
        case 'S': base = std::make_unique<TSquishMsgBase>(); break;
        case 'H': base = std::make_unique<THudsonMsgBase>(); break;
        case 'E': base = std::make_unique<TEzyMsgBase>(); break;
        case 'J': base = std::make_unique<TJamMsgBase>(); break;
        default: return nullptr;
    }
    // A back end whose INIT fails is treated like an unknown letter.
    if (!base->INIT()) return nullptr;
    return base;
}

const AreaKind k_area_kinds[5] = {
    {'F', "Fido", "", "netarea/fido/", "netarea/fido", true},
    {'S', "Squish", "", "netarea/netmail.sqd", "netarea", true},
    {'H', "Hudson", "005", "netarea/hudson/", "netarea/hudson", false},
    {'E', "Ezycom", "0005", "netarea/ezy/", "netarea/ezy/AREA1", false},
    {'J', "Jam", "", "netarea/jam/netmail", "", false},
};

// Hudson with root "/t" gives "005/t/netarea/hudson/".
std::string area_location(const AreaKind& kind, const std::string& root) {
    return kind.number + root + "/" + kind.place;
}

// Hudson with root "/t" gives "H005/t/netarea/hudson/".
std::string area_netmail(const AreaKind& kind, const std::string& root) {
    return std::string(1, kind.letter) + area_location(kind, root);
}

std::string make_area(const AreaKind& kind, const std::string& root, bool open) {
    std::error_code ec;
    // An empty mkdir (Jam) skips this; a failure here is held in ec and not reported.
    if (*kind.mkdir) std::filesystem::create_directories(root + "/" + kind.mkdir, ec);
    // Nothing more is needed when the program creates the area itself and no opening was asked
    // for.
    if (!kind.precreate && !open) return "";
    auto base = make_msgbase(kind.letter);
    if (!base) return "no back end";
    base->SETMSGPATH(area_location(kind, root));
    if (kind.precreate) {
        if (std::uint16_t st = base->CREATEMSGBASE(0, 0); st != 0) return "CREATEMSGBASE status " + std::to_string(st);
    }
    if (open) {
        if (std::uint16_t st = base->OPENMSGBASE(); st != 0) return "OPENMSGBASE status " + std::to_string(st);
        base->CLOSEMSGBASE();
    }
    return "";
}

PeekResult peek_area(char kind, const std::string& location) {
    int fds[2];
    if (pipe(fds) != 0) return {"no pipe", {}};
    // Stdio buffers are flushed before fork so their pending output is not written a second time
    // from the child.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {"no fork", {}};
    }
    // The child uses _exit, so it runs no exit handlers and flushes none of the parent's stdio
    // state; a failed write gives exit 1, reported as "reader failed".
    if (pid == 0) {
        close(fds[0]);
        alarm(k_child_seconds);
        const std::string out = read_area(kind, location);
        std::size_t at = 0;
        while (at < out.size()) {
            ssize_t n = write(fds[1], out.data() + at, out.size() - at);
            if (n <= 0) _exit(1);
            at += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    // The write end is closed here so read returns 0 once the child exits; EINTR is retried.
    close(fds[1]);
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // The pipe is drained before waitpid, so a child whose output exceeds the pipe buffer is not
    // left blocked on write.
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        return {WTERMSIG(status) == SIGALRM ? "reader did not finish" : "reader crashed with signal " +
                                                                              std::to_string(WTERMSIG(status)),
                {}};
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"reader failed", {}};
    return decode(got);
}

std::vector<std::string> msgid_serials(const PeekMsg& msg) {
    std::vector<std::string> out;
    for (const auto& l : msg.lines) {
        // Only lines starting with ^A "MSGID: " count; the prefix's own space means rfind always
        // finds a space.
        if (l.rfind("\x01MSGID: ", 0) != 0) continue;
        // "\x01MSGID: 2:123/0 0000001a" gives "0000001a".
        const std::size_t blank = l.rfind(' ');
        out.push_back(l.substr(blank + 1));
    }
    return out;
}

// Header fields are joined by '|' with orig>dest and the four flag letters. Each text line follows
// a newline, and a MSGID line keeps everything up to its last space, with '*' in place of the
// serial.
std::string form_of(const PeekMsg& msg) {
    std::string f = msg.from + "|" + msg.to + "|" + msg.subject + "|" + msg.orig + ">" + msg.dest + "|" +
                    (msg.local ? "L" : "-") + (msg.crash ? "C" : "-") + (msg.fattach ? "A" : "-") +
                    (msg.killsent ? "K" : "-");
    for (const auto& l : msg.lines) {
        f += "\n";
        if (l.rfind("\x01MSGID: ", 0) == 0)
            f += l.substr(0, l.rfind(' ') + 1) + "*";
        else
            f += l;
    }
    return f;
}

}  // namespace quilt::testing
