/*
 * Reads one stored message file as raw bytes: fixed-width, NUL-ended text fields and little-endian
 * words at set offsets, then the text after byte 190, also split into lines at each carriage
 * return. fido_numbers lists the numbers of the .msg files in a directory in ascending order.
 */
#include "support/fidoread.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quilt::testing {

namespace {
// The field ends at its first NUL, or fills the whole window if there is none; substr stops at the
// end of the buffer.
std::string az(const std::string& b, std::size_t off, std::size_t size) {
    std::string s = b.substr(off, size);
    auto nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
}
// Low byte first, so bytes 0x34 0x12 give 0x1234.
std::uint16_t w(const std::string& b, std::size_t off) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[off]) |
                                      (static_cast<unsigned char>(b[off + 1]) << 8));
}
}  // namespace

bool read_raw_fido(const std::string& path, RawFidoMsg& msg) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string b = ss.str();
    // Any file shorter than the 190-byte header is refused, so every fixed-offset read below stays
    // inside the buffer.
    if (b.size() < 190) return false;
    msg.from = az(b, 0, 36);
    msg.to = az(b, 36, 36);
    msg.subject = az(b, 72, 72);
    msg.date = az(b, 144, 20);
    msg.dest_node = w(b, 166);
    msg.orig_node = w(b, 168);
    msg.orig_net = w(b, 172);
    msg.dest_net = w(b, 174);
    msg.attr = w(b, 186);
    msg.text = az(b, 190, b.size() - 190);
    msg.lines.clear();
    std::string cur;
    for (char c : msg.text) {
        if (c == '\r') {
            msg.lines.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // A last line with no closing carriage return is kept. Thus "a\rb" gives two lines, while
    // "a\r" gives one.
    if (!cur.empty()) msg.lines.push_back(cur);
    return true;
}

std::vector<int> fido_numbers(const std::string& dir) {
    std::vector<int> out;
    std::error_code ec;
    // Through ec, a missing directory yields an empty list instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.size() > 4 && name.substr(name.size() - 4) == ".msg") {
            // atoi reads the leading digits, so "12.msg" gives 12 and a name that does not start
            // with a digit gives 0.
            out.push_back(std::atoi(name.c_str()));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace quilt::testing
