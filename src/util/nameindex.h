#pragma once
// A directory read once for a known set of names: the run looks up each
// part's update, plain or zipped, in any case, without listing the inbound
// directory again for every part. Only entries whose names are wanted are
// kept, so memory does not grow with the directory.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quilt {

class TNameIndex {
public:
    // Reads the directory `dir` (with its final "/", or empty for the
    // current one) once and keeps the entries whose names equal one of
    // `wanted` regardless of case. False when the directory cannot be read;
    // every lookup then finds nothing.
    bool load(std::string_view dir, const std::vector<std::string>& wanted);

    // The path of the entry named `name` (one of the wanted names): the
    // exact name when there is such an entry, else the first entry whose
    // name differs only in case, in the directory's order. Empty when none.
    std::string find(std::string_view name) const;

private:
    struct TEntry {
        std::string first;     // the first case-blind match
        bool exact = false;    // an entry of exactly the wanted name exists
        std::string wanted;    // the name as it was asked for
    };
    static std::string fold(std::string_view name);

    std::string dir_;
    std::unordered_map<std::string, std::vector<TEntry>> entries_;  // by folded name
};

}  // namespace quilt
