// Ezycom file names: the names the other Ezycom software creates, and finding
// an existing file whatever the case of its name.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "msgbase/ezycom/ezycom.h"
#include "util/generalp.h"

namespace quilt {

namespace {

// Builds the area directory and file names the other Ezycom software uses, and finds an existing
// directory entry whose name matches without regard to ASCII case. ezy_find_entry lists every
// match, measures the data each holds (for a directory, by finding its `inside` file the same
// way), and picks one by preference and data, returning the rest as `others`.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

// Bytes held by the file `path`; 0 for anything that is not a regular file.
std::uintmax_t file_data(const std::string& path) {
    std::error_code ec;
    // Missing entries, directories and size errors all count as 0, so they never win as holding
    // data.
    if (!std::filesystem::is_regular_file(path, ec)) return 0;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace

std::string ezy_area_dir_name(std::uint16_t area) {
    // Groups of 100 areas: 1 and 100 give AREA1, 101 gives AREA2, 1536 gives AREA16.
    return "AREA" + INTTOSTR((area - 1) / 100 + 1);
}

std::string ezy_area_file_name(char kind, std::uint16_t area) {
    // Four-digit areas keep their first three digits (1234 gives 123).
    return std::string("MSG") + kind + INTTOSTR03(area) + ".BBS";
}

TEzyFound ezy_find_entry(const std::string& dir, std::string_view name, std::string_view prefer,
                         std::string_view inside) {
    std::vector<std::string> matches;
    std::error_code ec;
    // An empty `dir` scans the current directory; an error opening or reading it ends the scan,
    // leaving fewer or no matches.
    for (std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (same_nocase(entry, name)) matches.push_back(std::move(entry));
    }
    // No match yields the wanted name itself under `dir`, to be created.
    if (matches.empty()) return {dir + std::string(name), {}};
    // Sorting makes "first" mean first by name in the max_element fallback below.
    std::sort(matches.begin(), matches.end());

    std::vector<std::uintmax_t> data;
    for (const auto& m : matches) {
        const std::string path = dir + m;
        data.push_back(inside.empty() ? file_data(path)
                                      : file_data(ezy_find_entry(path + "/", inside).path));
    }
    const bool any_data = std::any_of(data.begin(), data.end(), [](auto d) { return d > 0; });
    auto usable = [&](std::string_view want) -> std::ptrdiff_t {
        if (want.empty()) return -1;
        const auto it = std::find(matches.begin(), matches.end(), want);
        if (it == matches.end()) return -1;
        const auto i = it - matches.begin();
        // A wanted entry is taken only if it holds data, or if no match holds any.
        return data[static_cast<std::size_t>(i)] > 0 || !any_data ? i : -1;
    };
    std::ptrdiff_t pick = usable(prefer);
    if (pick < 0) pick = usable(name);
    // max_element returns the first of equal maxima, so with no data anywhere this is the first
    // name.
    if (pick < 0) pick = std::max_element(data.begin(), data.end()) - data.begin();

    TEzyFound found;
    found.path = dir + matches[static_cast<std::size_t>(pick)];
    for (std::size_t i = 0; i < matches.size(); ++i)
        if (static_cast<std::ptrdiff_t>(i) != pick) found.others.push_back(dir + matches[i]);
    return found;
}

}  // namespace quilt
