// Writes a generated zone for the benchmark into a directory: quilt.cfg with
// the section BENCH, the copyright, prolog and epilog files, one update per
// part in in/, and the empty directories upd/, bad/, out/ and netmail/.
//
//   quilt_zonegen [--lines N] [--parts N] [--findings PERCENT] [--seed N]
//                 [--standard FTS5000] DIR
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/fd.h"
#include "zonegen.h"

namespace {

using quilt::bench::TPartKind;
using quilt::bench::TZoneGen;
using quilt::bench::TZoneShape;

// Lines one part may have: 99 hosts of at most 32000 entries.
constexpr std::uint64_t k_max_part_lines = 99ull * 32000ull;
// The buffer is written out once it reaches 1 MiB, so a part of millions of lines costs a few
// writes rather than one per line.
constexpr std::size_t k_flush_at = 1 << 20;

// An existing path counts as success, so running again over the same DIR works; mkdir makes one
// level only, so DIR's parent must exist.
bool make_dir(const std::string& path) {
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// A file written through one descriptor in large blocks.
class TOutFile {
public:
    // The path is kept for the message close() prints; a failed open is reported here and leaves
    // the object unusable.
    bool open(const std::string& path) {
        quilt::TIoError err = quilt::TIoError::none;
        fd_ = quilt::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, err);
        path_ = path;
        if (!fd_) std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), quilt::io_error_text(err));
        return fd_.valid();
    }
    void add(std::string_view text) {
        buf_ += text;
        if (buf_.size() >= k_flush_at) flush();
    }
    void flush() {
        // Once a write fails ok_ stays false and later text is dropped unwritten, so close()
        // reports the failure once.
        if (ok_ && !buf_.empty()) ok_ = quilt::ok(quilt::write_all(fd_.get(), buf_.data(), buf_.size()));
        buf_.clear();
    }
    bool close() {
        flush();
        // A failed close also fails the file, even when every write went through.
        ok_ = quilt::ok(fd_.close()) && ok_;
        if (!ok_) std::fprintf(stderr, "cannot write %s\n", path_.c_str());
        return ok_;
    }
private:
    quilt::TFd fd_;
    std::string path_;
    std::string buf_;
    bool ok_ = true;
};

// Used for the small fixed files; all text goes through one buffer and one close.
bool write_whole(const std::string& path, std::string_view text) {
    TOutFile f;
    if (!f.open(path)) return false;
    f.add(text);
    return f.close();
}

int usage() {
    std::fprintf(stderr,
                 "usage: quilt_zonegen [--lines N] [--parts N] [--findings PERCENT] [--seed N]\n"
                 "                     [--standard FTS5000] DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    TZoneShape shape;
    std::string standard;
    std::string dir;
    // A flag missing its value, an unknown flag or a second bare argument all end in the usage
    // text with status 2.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--lines" && has_value) {
            shape.lines = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--parts" && has_value) {
            shape.parts = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--findings" && has_value) {
            shape.finding_percent = std::strtod(argv[++i], nullptr);
        } else if (arg == "--seed" && has_value) {
            shape.seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--standard" && has_value) {
            standard = argv[++i];
        } else if (!arg.empty() && arg[0] != '-' && dir.empty()) {
            dir = arg;
        } else {
            return usage();
        }
    }
    // Each part must get at least 4 lines and at most k_max_part_lines: with 100 parts, --lines
    // must lie between 400 and 316,800,000.
    if (dir.empty() || shape.parts == 0 || shape.parts > quilt::bench::k_max_parts ||
        shape.lines < shape.parts * 4ull || shape.lines / shape.parts > k_max_part_lines) {
        return usage();
    }

    const TZoneGen zone(shape);
    // The empty suffix makes DIR itself first, so the subdirectories below it can be made.
    for (const char* sub : {"", "/in", "/upd", "/bad", "/out", "/netmail"}) {
        if (!make_dir(dir + sub)) {
            std::fprintf(stderr, "cannot create %s%s\n", dir.c_str(), sub);
            return 1;
        }
    }
    // The || chain stops at the first file that fails; that file's error is already printed.
    if (!write_whole(dir + "/quilt.cfg", quilt::bench::zone_config(zone, "BENCH", standard)) ||
        !write_whole(dir + "/cpy.txt", quilt::bench::copyright_text()) ||
        !write_whole(dir + "/pro.txt", quilt::bench::prolog_text()) ||
        !write_whole(dir + "/epi.txt", quilt::bench::epilog_text())) {
        return 1;
    }

    std::uint64_t bytes = 0, findings = 0;
    // Indexed by the TPartKind value: 0 clean, 1 warnings, 2 errors.
    unsigned kinds[3] = {0, 0, 0};
    for (std::uint32_t p = 0; p < zone.shape().parts; ++p) {
        TOutFile f;
        if (!f.open(dir + "/in/" + TZoneGen::update_name(p))) return 1;
        // generate hands lines without an end, so CR LF is added here and counted in the byte
        // total.
        findings += zone.generate(p, [&](std::string_view line) {
            f.add(line);
            f.add("\r\n");
            bytes += line.size() + 2;
        });
        if (!f.close()) return 1;
        ++kinds[static_cast<int>(zone.kind(p))];
    }
    // The lines figure is the requested count, which equals what was written, since the parts'
    // lines sum to it.
    std::printf("%s: %u parts (%u clean, %u with warnings, %u with errors), %llu lines, "
                "%.1f MB, %llu lines with findings (%.2f%%)\n",
                dir.c_str(), zone.shape().parts, kinds[0], kinds[1], kinds[2],
                static_cast<unsigned long long>(shape.lines), static_cast<double>(bytes) / 1e6,
                static_cast<unsigned long long>(findings),
                100.0 * static_cast<double>(findings) / static_cast<double>(shape.lines));
    return 0;
}
