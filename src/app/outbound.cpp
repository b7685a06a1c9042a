// Flow-file attaches into a BinkleyTerm-style outbound.
#include "app/outbound.h"

#include <fcntl.h>
#include <unistd.h>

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

// Appends `path` to the flow file unless it lists it already; called with the
// busy flag held.
TAttachStatus append_line(const std::string& flow, const std::string& path, TIoError& err) {
    TFd fd = open_fd(flow, O_RDWR | O_CREAT | O_APPEND, 0666, err);
    if (!fd) return TAttachStatus::failed;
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
    // exists belongs to the mailer or a tosser and is waited for.
    TFd flag;
    TIoError err = share::retry_while_busy([&] {
        TIoError e = TIoError::none;
        flag = open_fd(result.busy_flag, O_WRONLY | O_CREAT | O_EXCL, 0666, e);
        return e == TIoError::exists ? TIoError::busy : e;
    });
    if (err == TIoError::busy) {
        result.status = TAttachStatus::busy;
        return result;
    }
    if (!ok(err)) {
        result.error = err;
        return result;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    err = write_all(flag.get(), pid.data(), pid.size());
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
