// Flow-file attaches into a BinkleyTerm-style outbound.
#include "app/outbound.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "msgbase/shfile.h"
#include "util/fd.h"
#include "util/fsys.h"
#include "util/generalp.h"

namespace quilt {

namespace {

// `v` in lower-case hex, at least `width` digits.
std::string hex(std::uint32_t v, int width) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    do {
        s.insert(s.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
    return s;
}

// The existing entry that names `path` in any case, else `path` itself.
std::string existing_or(const std::string& path) {
    std::string found = fsys::find_nocase(path);
    return found.empty() ? path : found;
}

// The base name of a node's files, NNNNnnnn.
std::string node_name(const TBsoAddr& a) { return hex(a.net, 4) + hex(a.node, 4); }

std::string served_zone_dir(const TOutbound& out, std::uint16_t own_zone, const TBsoAddr& dest) {
    std::string root = out.dir;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::uint16_t served = out.zone != 0 ? out.zone : own_zone;
    if (dest.zone == 0 || dest.zone == served) return root;
    return existing_or(root + "." + hex(dest.zone, 3));
}

// The base name of the files of `dest` inside bso_directory().
std::string file_base(const TBsoAddr& dest) {
    return dest.point != 0 ? hex(dest.point, 8) : node_name(dest);
}

// Whether an unsent line of the flow file names `path`: lines marked sent
// ('~') do not count, the directives '^' and '#' are not part of the name,
// and trailing blanks (and a CR) are ignored as the mailer ignores them.
bool lists(std::string_view content, std::string_view path) {
    while (!content.empty()) {
        const std::size_t lf = content.find('\n');
        std::string_view line = content.substr(0, lf);
        content = lf == std::string_view::npos ? std::string_view() : content.substr(lf + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '~') continue;
        if (line.front() == '^' || line.front() == '#') line.remove_prefix(1);
        if (line == path) return true;
    }
    return false;
}

// The longest line a busy flag may hold (it must stay under 70 characters).
constexpr std::size_t k_flag_line_max = 69;
// The most of a found flag that is read.
constexpr std::size_t k_flag_read_max = 80;

// This host's name; empty when it cannot be had.
std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

// The first line of the flag at `path`, read without waiting (a FIFO is
// never waited on) and only when it is a regular file, with trailing
// blanks, CR and LF removed; `st` describes the file read. False when there
// is no such file to read.
bool read_flag(const std::string& path, std::string& line, struct stat& st) {
    line.clear();
    TIoError err = TIoError::none;
    TFd fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0, err);
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buf[k_flag_read_max];
    std::size_t got = 0;
    if (!ok(read_full(fd.get(), buf, sizeof buf, got))) return false;
    line.assign(buf, got);
    line = line.substr(0, line.find_first_of("\r\n"));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return true;
}

// The process id at the start of a flag's line, or 0 when it holds none.
long flag_pid(std::string_view line) {
    const std::size_t end = line.find(' ');
    const std::string_view digits = line.substr(0, end);
    if (digits.empty() || digits.size() > 9 || digits.front() == '0' ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return 0;
    }
    return std::stol(std::string(digits));
}

// Removes the flag at `path` when we wrote it on this host (`host`) in a run
// whose process is gone, and it is still the file that was read; true then,
// with its text in `text`. A flag of anyone else, of another host, or of a
// process that still runs is left alone.
bool remove_ended_runs_flag(const std::string& path, const std::string& host, std::string& text) {
    if (host.empty()) return false;
    std::string line;
    struct stat st{};
    if (!read_flag(path, line, st)) return false;
    const long pid = flag_pid(line);
    if (pid == 0 || pid == static_cast<long>(::getpid()) || line != busy_flag_text(pid, host) ||
        !fsys::process_gone(static_cast<pid_t>(pid))) {
        return false;
    }
    struct stat now{};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        return false;
    }
    if (!DELFILE(path)) return false;
    text = line;
    return true;
}

// Notes who holds the flag that stayed, and since when when that is longer
// ago than `stale_hours`.
void note_holder(TAttachResult& result, std::uint16_t stale_hours) {
    struct stat st{};
    (void)read_flag(result.busy_flag, result.busy_holder, st);
    if (::lstat(result.busy_flag.c_str(), &st) != 0) return;
    const std::int64_t changed = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (now - changed > static_cast<std::int64_t>(stale_hours) * 3600) result.busy_since = changed;
}

// Appends `path` to the flow file unless it lists it already; called with the
// busy flag held. The flow file is opened without waiting, so that a FIFO
// under its name blocks nothing, and is refused unless it is a regular file.
TAttachStatus append_line(const std::string& flow, const std::string& path, TIoError& err) {
    TFd fd = open_fd(flow, O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY, 0666, err);
    if (!fd) {
        if (fsys::is_directory(flow)) {
            err = TIoError::none;
            return TAttachStatus::refused;
        }
        return TAttachStatus::failed;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        err = TIoError::io;
        return TAttachStatus::failed;
    }
    if (!S_ISREG(st.st_mode)) return TAttachStatus::refused;
    std::string content;
    char buf[4096];
    for (;;) {
        std::size_t got = 0;
        err = read_full(fd.get(), buf, sizeof buf, got);
        if (!ok(err)) return TAttachStatus::failed;
        content.append(buf, got);
        if (got < sizeof buf) break;
    }
    if (lists(content, path)) return TAttachStatus::present;
    // A last line without its LF would be glued to ours.
    std::string line = !content.empty() && content.back() != '\n' ? "\n" : "";
    line += path;
    line += '\n';
    err = write_all(fd.get(), line.data(), line.size());
    if (ok(err)) err = sync_fd(fd.get());
    const TIoError closed = fd.close();
    if (ok(err)) err = closed;
    return ok(err) ? TAttachStatus::attached : TAttachStatus::failed;
}

}  // namespace

std::string busy_flag_text(long pid, std::string_view host) {
    const std::string number = std::to_string(pid);
    const std::string tail = " quilt";
    const std::size_t room = k_flag_line_max - number.size() - 1 - tail.size();
    return number + " " + std::string(host.substr(0, room)) + tail;
}

char flavour_letter(TFlavour flavour) {
    switch (flavour) {
        case TFlavour::immediate: return 'i';
        case TFlavour::crash: return 'c';
        case TFlavour::direct: return 'd';
        case TFlavour::hold: return 'h';
        case TFlavour::normal: return 'f';
    }
    return 'f';
}

std::string bso_directory(const TOutbound& out, std::uint16_t own_zone, const TBsoAddr& dest) {
    std::string zone_dir = served_zone_dir(out, own_zone, dest);
    if (dest.point == 0) return zone_dir;
    return existing_or(zone_dir + "/" + node_name(dest) + ".pnt");
}

std::string flow_file_path(const TOutbound& out, std::uint16_t own_zone, const TBsoAddr& dest,
                           TFlavour flavour) {
    return bso_directory(out, own_zone, dest) + "/" + file_base(dest) + "." +
           flavour_letter(flavour) + "lo";
}

TAttachResult attach_to_outbound(const TOutbound& out, std::uint16_t own_zone, const TBsoAddr& dest,
                                 TFlavour flavour, std::string_view file) {
    TAttachResult result;
    const std::string dir = bso_directory(out, own_zone, dest);
    const std::string base = dir + "/" + file_base(dest);
    result.busy_flag = base + ".bsy";
    result.flow_file = existing_or(base + "." + flavour_letter(flavour) + "lo");
    if (out.dir.empty() || file.empty()) {
        result.error = TIoError::invalid;
        return result;
    }
    const std::string path = fsys::absolute_path(file);
    if (!share::MAKEPATH(dir)) {
        result.error = TIoError::not_found;
        return result;
    }

    // The flag is ours only once our exclusive create succeeded; a flag that
    // exists belongs to the mailer or a tosser and is waited for, unless a
    // run of ours that ended left it.
    const std::string host = host_name();
    TFd flag;
    TIoError err = share::retry_while_busy([&] {
        TIoError e = TIoError::none;
        flag = open_fd(result.busy_flag, O_WRONLY | O_CREAT | O_EXCL, 0666, e);
        if (e == TIoError::exists && remove_ended_runs_flag(result.busy_flag, host, result.removed_flag)) {
            flag = open_fd(result.busy_flag, O_WRONLY | O_CREAT | O_EXCL, 0666, e);
        }
        return e == TIoError::exists ? TIoError::busy : e;
    });
    if (err == TIoError::busy) {
        result.status = TAttachStatus::busy;
        note_holder(result, out.busy_stale_hours);
        return result;
    }
    if (!ok(err)) {
        result.error = err;
        return result;
    }
    const std::string text = busy_flag_text(static_cast<long>(::getpid()), host) + "\n";
    err = write_all(flag.get(), text.data(), text.size());
    const TIoError closed = flag.close();
    if (ok(err)) err = closed;
    if (ok(err)) {
        // Looked up again now that no one else may create it meanwhile.
        result.flow_file = existing_or(base + "." + flavour_letter(flavour) + "lo");
        result.status = append_line(result.flow_file, path, err);
    }
    result.error = err;
    if (!DELFILE(result.busy_flag) && ok(result.error)) result.error = TIoError::io;
    return result;
}

}  // namespace quilt
