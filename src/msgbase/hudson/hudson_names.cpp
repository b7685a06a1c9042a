// Hudson back end: the names of the files of a base. Other Hudson software on
// Linux opens them in lower case, older bases may have them in upper case,
// and where two programs each created their own spelling both exist side by
// side; the one that holds the data is used.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "msgbase/hudson/hudson.h"

namespace quilt::hudson {

namespace {

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

TNameCase name_case(std::string_view name) {
    bool lower = false, upper = false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        lower = lower || std::islower(u);
        upper = upper || std::isupper(u);
    }
    if (lower && upper) return TNameCase::mixed;
    return upper ? TNameCase::upper : TNameCase::lower;
}

std::vector<TNameVariant> name_variants(const std::string& dir, std::string_view name) {
    std::vector<TNameVariant> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir.empty() ? std::string(".") : dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string leaf = it->path().filename().string();
        if (!equal_nocase(leaf, name)) continue;
        const std::int32_t size = share::SIZEFILE(dir + leaf);
        if (size >= 0) out.push_back({leaf, size});
    }
    std::sort(out.begin(), out.end(),
              [](const TNameVariant& a, const TNameVariant& b) { return a.name < b.name; });
    return out;
}

int choose_variant(const std::vector<TNameVariant>& variants, std::string_view created,
                   const TNameCase* prefer) {
    if (variants.empty()) return -1;
    if (prefer != nullptr) {
        for (std::size_t i = 0; i < variants.size(); ++i)
            if (name_case(variants[i].name) == *prefer) return static_cast<int>(i);
    }
    int best = 0;
    for (std::size_t i = 1; i < variants.size(); ++i) {
        const TNameVariant& v = variants[i];
        const TNameVariant& b = variants[static_cast<std::size_t>(best)];
        if (v.size > b.size || (v.size == b.size && v.name == created && b.name != created))
            best = static_cast<int>(i);
    }
    return best;
}

}  // namespace quilt::hudson
