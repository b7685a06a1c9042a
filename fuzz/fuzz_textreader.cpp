// The text line reader against a plain model of the reading rules: a line
// ends at CR, LF or CR LF; at most 255 characters of it are kept; the byte
// 0x1A ends the file, and as the very first byte it is a line of its own.
// Byte 0 of the input can push the rest across the reader's 64 KiB block
// boundary.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "util/textfile.h"

namespace {

std::vector<std::string> model(const std::string& d) {
    std::vector<std::string> lines;
    if (!d.empty() && d[0] == '\x1A') return {std::string(1, '\x1A')};
    std::size_t i = 0;
    while (i < d.size() && d[i] != '\x1A') {
        std::string cur;
        while (i < d.size() && d[i] != '\r' && d[i] != '\n' && d[i] != '\x1A') {
            if (cur.size() < 255) cur += d[i];
            ++i;
        }
        lines.push_back(cur);
        if (i < d.size() && d[i] == '\r') {
            ++i;
            if (i < d.size() && d[i] == '\n') ++i;
        } else if (i < d.size() && d[i] == '\n') {
            ++i;
        }
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilt;
    if (size == 0) return 0;
    std::string text;
    if (data[0] & 1) text.assign(65536 - (data[0] >> 1), 'x');
    text.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string path = fuzz::scratch_dir() + "/update.txt";
    if (!fuzz::put_file(path, text)) fuzz::fail("cannot write");

    TTextReader reader;
    if (!reader.open(path)) fuzz::fail("cannot open a regular file");
    std::vector<std::string> got;
    std::string line;
    while (reader.next(line)) {
        if (got.size() > text.size() + 1) fuzz::fail("more lines than bytes");
        got.push_back(line);
    }
    if (reader.failed()) fuzz::fail("a read error on a regular file");
    if (!reader.close()) fuzz::fail("close failed");
    if (got != model(text)) fuzz::fail("the lines differ from the reading rules");
    return 0;
}
