#pragma once
// A consistency check of a Squish base read straight from its files, shared
// by the Squish tests.
#include <cstdint>
#include <string>
#include <vector>

namespace quilt::sqtest {

// What check_base found in a base.
struct TBaseView {
    std::string problem;  // empty when the base is consistent
    std::uint32_t nummsg = 0, uid = 0, endframe = 0, firstfree = 0, lastfree = 0;
    std::vector<std::uint32_t> frames;  // message frames in chain order
    std::vector<std::uint32_t> uids;    // index UMSGIDs in order
    std::vector<std::string> subjects;  // in chain order
    std::vector<std::uint32_t> free_frames;
};

// Walks the message chain and the free chain of the base FN (without
// extension) and compares them with the header and the index: every frame
// signed and inside ENDFRAME, back links right, no two frames overlapping,
// chain, index and NUMMSG in agreement (every record within the count names
// the message frame of its place in the chain), index hashes right.
TBaseView check_base(const std::string& fn);

}  // namespace quilt::sqtest
