#pragma once
// Helpers shared by the Hudson tests: raw bytes of a file, a directory
// snapshot, the counters as stored, and lock attempts that give up quickly.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "msgbase/hudson/hudson.h"
#include "support/tempdir.h"

namespace quilt::hudson_test {

inline const std::uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Every file of a directory with its contents.
inline std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file())
            out[e.path().filename().string()] = testing::read_file(e.path().string());
    return out;
}

// The counters stored in `dir`/msginfo.bbs.
inline THudsonMsgInfo info_of(const std::string& dir) {
    return hudson::decode_info(bytes(testing::read_file(dir + "/msginfo.bbs")));
}

// An info record with LOWMSG 1 and the given counters.
inline std::string info_bytes(std::uint16_t high, std::uint16_t active) {
    THudsonMsgInfo info;
    info.LOWMSG = 1;
    info.HIGHMSG = high;
    info.ACTIVE = active;
    std::string out(hudson::k_info_size, '\0');
    hudson::encode_info(info, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

// The raw records of message `num` of board 1: its header (text at block
// `start`, `blocks` long), its to-index and its index record.
inline std::string header_record(std::uint16_t num, std::uint16_t start, std::uint16_t blocks,
                                 const std::string& to = "Someone") {
    THudsonMsgHdr h;
    h.MSGNUM = num;
    h.STARTREC = start;
    h.NUMRECS = blocks;
    h.AREA = 1;
    h.MSGTO = to;
    std::string out(hudson::k_hdr_size, '\0');
    hudson::encode_hdr(h, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}
inline std::string toidx_record(const std::string& to = "Someone") {
    std::string out(hudson::k_toidx_size, '\0');
    hudson::encode_toidx(to, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}
inline std::string idx_record(std::uint16_t num) {
    std::string out(hudson::k_idx_size, '\0');
    hudson::encode_idx({num, 1}, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

// Lock and open attempts that give up within milliseconds; restored
// afterwards.
class FastLocks {
public:
    FastLocks() : tries_(share::TRIES), delay_(share::TRYDELAY), wait_(share::LOCKWAIT) {
        share::TRIES = 2;
        share::TRYDELAY = 1;
        share::LOCKWAIT = 5;
    }
    ~FastLocks() {
        share::TRIES = tries_;
        share::TRYDELAY = delay_;
        share::LOCKWAIT = wait_;
    }
    FastLocks(const FastLocks&) = delete;
    FastLocks& operator=(const FastLocks&) = delete;

private:
    std::uint16_t tries_, delay_, wait_;
};

}  // namespace quilt::hudson_test
