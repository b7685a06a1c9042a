#pragma once
// Text helpers shared by the parts of the configuration store.
#include <string>
#include <string_view>

namespace quilt::ini_text {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// STRCUT: the text without trailing blanks.
inline std::string STRCUT(std::string_view s) {
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// CUTSTR: the text without leading blanks.
inline std::string CUTSTR(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    return std::string(s);
}

// FILLSTR: the text padded with `ch` to `len`; a longer text is unchanged.
inline std::string FILLSTR(std::string_view s, char ch, std::size_t len) {
    std::string out(s);
    if (out.size() < len) out.append(len - out.size(), ch);
    return out;
}

}  // namespace quilt::ini_text
