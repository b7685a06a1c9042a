// The nodelist line check under both rule sets. Every line is checked by
// the classic rules three ways (PARSELINE, check_line, a classic update
// check), which must agree; the whole input is also one update under the
// current standard. Every finding must be a known check code with a text of
// at most 255 characters.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/linecheck.h"
#include "fuzz_support.h"

namespace {

using quilt::fuzz::fail;

struct Finding {
    std::uint8_t code;
    std::string text;
    bool operator==(const Finding&) const = default;
};

// The codes of single lines, and of what an update lacks as a whole (no
// entry line at all; too large is only ever reported by the reader).
bool known_code(std::uint8_t code) {
    return (code >= 1 && code <= 11) || code == quilt::CHK_NO_ENTRY || (code >= 0x81 && code <= 0x87);
}

quilt::MarkFn recorder(std::vector<Finding>& out) {
    return [&out](std::uint8_t code, std::string_view text) {
        if (!known_code(code)) fail("unknown check code");
        if (text.size() > 255) fail("a finding's text is longer than 255 characters");
        if (quilt::finding_text(code, text).empty()) fail("a finding without a receipt text");
        out.push_back({code, std::string(text)});
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilt;
    if (size < 3) return 0;
    // Byte 0: bit 0 a configured speed list (the next byte names its length,
    // speeds from the list below), bits 1-3 the kind of the part's entry;
    // byte 1: the entry's number. The rest is the update, one line per LF.
    static const std::uint16_t speeds[] = {300, 600, 1200, 2400, 9600, 14400, 19200, 28800, 33600, 0};
    std::vector<std::uint16_t> baud;
    std::size_t at = 2;
    if (data[0] & 1) {
        const std::size_t n = data[at++ % size] % 10;
        for (std::size_t i = 0; i < n; ++i) baud.push_back(speeds[i]);
    }
    const TPartEntry entry{static_cast<TEntryKind>((data[0] >> 1) % 5), data[1]};
    static const std::string extra_flags[] = {"XYZ", "IBN"};

    TLineRules classic{STD_CLASSIC, baud, {}};
    TLineRules standard{STD_FTS5000, baud, extra_flags};
    TUpdateCheck classic_update(classic, entry);
    TUpdateCheck standard_update(standard, entry);
    std::vector<Finding> ignored;
    const MarkFn mark_standard = recorder(ignored);

    std::string_view rest(reinterpret_cast<const char*>(data) + std::min(at, size), size - std::min(at, size));
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string line(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.size() > 255) line.resize(255);

        std::vector<Finding> a, b, c;
        PARSELINE(line, baud, recorder(a));
        check_line(line, classic, recorder(b));
        classic_update.check(line, recorder(c));
        if (a != b || a != c) fail("the classic rules give different findings three ways");
        standard_update.check(line, mark_standard);
        std::vector<Finding> d;
        check_line(line, standard, recorder(d));
    }
    classic_update.finish(mark_standard);
    standard_update.finish(mark_standard);
    return 0;
}
