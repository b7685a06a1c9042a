#pragma once
// A generated nodelist zone for the benchmarks: one region update per part,
// each opening with its Region entry and going on with hosts, hubs and nodes
// whose lines look like today's nodelists (names, phone numbers, modem and
// Internet flags). A share of the lines carry findings of the line check:
// most parts are clean, some carry warnings only (accepted), a few carry
// errors (rejected). Every line is valid under both rule sets unless it was
// made to carry a finding. The same seed gives the same zone, byte for byte.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quilt::bench {

struct TZoneShape {
    std::uint32_t parts = 100;        // one region update each, at most k_max_parts
    std::uint64_t lines = 1000000;    // lines of all updates together
    double finding_percent = 2.0;     // share of all lines that carry a finding
    std::uint32_t seed = 1;
};

// A segment holds at most 100 parts.
inline constexpr std::uint32_t k_max_parts = 100;

// What a part's update carries.
enum class TPartKind : std::uint8_t {
    clean,     // no finding: an OK receipt
    warnings,  // warnings only: an ERROR receipt, yet accepted
    errors,    // errors among its findings: rejected
};

// The rates and flags the zone's coordinator allows (ALLOWBAUD, ALLOWFLAGS),
// so that today's lines pass the classic rules too.
inline constexpr std::array<std::uint16_t, 8> k_zone_baud = {300,  1200,  2400,  9600,
                                                            14400, 19200, 28800, 33600};
inline constexpr std::string_view k_zone_allow_flags =
    "IBN,IFC,ITN,IVM,INA,IMI,ITX,V90C,V90S,X75,ISDN,INO4,PING";
std::vector<std::string> zone_allow_flags();

class TZoneGen {
public:
    explicit TZoneGen(const TZoneShape& shape);

    const TZoneShape& shape() const { return shape_; }
    // The region number of part `part` (0-based): 10, 11, ...
    static std::uint32_t region(std::uint32_t part) { return 10 + part; }
    // The update's file name: REGION10.UPD ...
    static std::string update_name(std::uint32_t part);
    TPartKind kind(std::uint32_t part) const;
    // Lines of part `part`'s update.
    std::uint64_t part_lines(std::uint32_t part) const;
    // Hands each line of the part's update (no line end) to `line`, in
    // order; returns how many lines carry a finding.
    std::uint64_t generate(std::uint32_t part,
                           const std::function<void(std::string_view)>& line) const;

private:
    TZoneShape shape_;
    double finding_chance_ = 0;  // per line of a part that is not clean
};

// The segment section and [GENERAL] of quilt.cfg for the zone: a composite
// list named BENCHNET, receipts into the Fido netmail directory "netmail",
// directories in, upd, bad and out beside it. `standard` is written as the
// STANDARD key when not empty.
std::string zone_config(const TZoneGen& zone, std::string_view section, std::string_view standard);
// The copyright, prolog and epilog files of the zone, lines ending in CR LF.
std::string copyright_text();
std::string prolog_text();
std::string epilog_text();

// `count` lines of the zone's kind, findings included, for the line check
// benchmarks.
std::vector<std::string> sample_lines(std::size_t count, std::uint32_t seed = 7);

}  // namespace quilt::bench
