/*
 * Holds the helpers the fuzz targets share: one scratch directory per process that is removed at
 * normal exit, whole-file writes, and clearing a directory. It also provides a length-prefixed
 * container that packs an area's files into a single input and unpacks them again. unpack_files
 * reads the layout that pack_files writes and skips any name that could point outside the scratch
 * directory. collect_files gathers a directory into the Files form that pack_files takes.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quilt::fuzz {

namespace fs = std::filesystem;

namespace {

// Rejects empty, "." and ".." outright, and any character outside the allowed set, so a slash, a
// backslash or a space in a component fails the check.
bool good_component(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool good_name(std::string_view name) {
    const std::size_t slash = name.find('/');
    if (slash == std::string_view::npos) return good_component(name);
    // Only the first slash splits the name, so a second slash lands in the second component and
    // fails the character check: "AREA1/x.msg" passes, "a/b/c" fails, and "/x" fails on its empty
    // first part.
    return good_component(name.substr(0, slash)) && good_component(name.substr(slash + 1));
}

}  // namespace

const std::string& scratch_dir() {
    // The lambda runs once, on first use; mkdtemp replaces the XXXXXX in the writable buffer of
    // tmpl.
    static const std::string dir = [] {
        const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/quilt-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) fail("no scratch directory");
        // The directory goes when the fuzzer ends normally.
        static const std::string keep = tmpl;
        // std::atexit takes a plain function, so the lambda cannot capture; the static copy keep
        // is how it reaches the path.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(keep, ec);
        });
        return tmpl;
    }();
    return dir;
}

bool put_file(const std::string& path, std::string_view data) {
    // trunc drops any old content, so a shorter write leaves no tail of the previous file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

void clear_dir(const std::string& dir) {
    std::error_code ec;
    // A missing or unreadable dir yields an empty walk and nothing happens.
    for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

// Record example: 03 'a' 'b' 'c' 05 00 00 00 followed by five bytes gives ("abc", those five
// bytes). A name cut short, or fewer than four length bytes left, ends the parse; a rejected name
// still consumes its record, so parsing goes on after it.
Files unpack_files(const std::uint8_t* data, std::size_t size) {
    Files out;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t name_len = data[at++];
        // at was below size before the increment, so size - at cannot wrap.
        if (name_len > size - at) break;
        std::string name(reinterpret_cast<const char*>(data + at), name_len);
        at += name_len;
        if (size - at < 4) break;
        std::size_t len = std::size_t{data[at]} | std::size_t{data[at + 1]} << 8 | std::size_t{data[at + 2]} << 16 |
                          std::size_t{data[at + 3]} << 24;
        at += 4;
        // A length that claims more than the input holds is cut to what remains, so the last
        // record takes the rest of the input.
        if (len > size - at) len = size - at;
        std::string content(reinterpret_cast<const char*>(data + at), len);
        at += len;
        if (good_name(name)) out.emplace_back(std::move(name), std::move(content));
    }
    return out;
}

std::string pack_files(const Files& files) {
    std::string out;
    for (const auto& [name, content] : files) {
        out += static_cast<char>(name.size());
        out += name;
        // Four length bytes, lowest first, as unpack_files reads them.
        for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((content.size() >> shift) & 0xFF);
        out += content;
    }
    return out;
}

// The walk stops at the first error, skips anything that is not a regular file, and stores each
// path relative to dir, so repacking reproduces the same names.
Files collect_files(const std::string& dir) {
    Files out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        out.emplace_back(fs::relative(it->path(), dir, ec).string(), ss.str());
    }
    return out;
}

void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    // abort puts the process on the fuzzer's crash path, after the message has gone to stderr.
    std::abort();
}

}  // namespace quilt::fuzz
