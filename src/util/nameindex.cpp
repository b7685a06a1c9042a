/*
 * Builds a case-blind index of one directory for a given set of names, then answers lookups from
 * memory. load() first makes an empty slot for each wanted name under its ASCII-lower-cased form,
 * then one readdir pass fills only those slots. find() reads the slots and puts the stored
 * directory in front. A failed load leaves the index empty, so every find() then returns an empty
 * text.
 */
#include "util/nameindex.h"

#include <dirent.h>

namespace quilt {

std::string TNameIndex::fold(std::string_view name) {
    std::string s(name);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

bool TNameIndex::load(std::string_view dir, const std::vector<std::string>& wanted) {
    dir_ = std::string(dir);
    entries_.clear();
    for (const std::string& name : wanted) {
        if (name.empty()) continue;
        std::vector<TEntry>& slot = entries_[fold(name)];
        bool known = false;
        // A name asked for twice gets one entry; two names that differ only in case share the
        // folded key but keep separate entries, each with its own exact flag.
        for (const TEntry& e : slot) known = known || e.wanted == name;
        if (!known) slot.push_back(TEntry{{}, false, name});
    }
    DIR* d = ::opendir(dir_.empty() ? "." : dir_.c_str());
    if (d == nullptr) {
        entries_.clear();
        return false;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        const auto it = entries_.find(fold(name));
        if (it == entries_.end()) continue;
        for (TEntry& entry : it->second) {
            if (entry.first.empty()) entry.first = std::string(name);
            if (name == entry.wanted) entry.exact = true;
        }
    }
    ::closedir(d);
    return true;
}

std::string TNameIndex::find(std::string_view name) const {
    const auto it = entries_.find(fold(name));
    if (it == entries_.end()) return {};
    for (const TEntry& entry : it->second) {
        if (entry.wanted != name) continue;
        if (entry.exact) return dir_ + std::string(name);
        if (!entry.first.empty()) return dir_ + entry.first;
        return {};
    }
    return {};
}

}  // namespace quilt
