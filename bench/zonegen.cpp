#include "zonegen.h"

#include <algorithm>
#include <cmath>

namespace quilt::bench {

namespace {

// splitmix64: small, fast and the same everywhere.
class TRandom {
public:
    // The whole generator state is this one 64-bit word, so two generators built from the same
    // seed return the same sequence.
    explicit TRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n-1
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // 0.0 .. 1.0
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // N is a template argument, so an empty table does not fit here and below() is never handed
    // zero.
    template <class T, std::size_t N>
    const T& pick(const std::array<T, N>& from) {
        return from[below(N)];
    }

private:
    // Advanced by a fixed step on each next() call; the output is a mix of the new state.
    std::uint64_t state_;
};

constexpr std::array<std::string_view, 24> k_systems = {
    "Fido_Central", "Black_Cat",  "Lighthouse",   "North_Star", "Binary_Garden", "Silver_BBS",
    "Night_Owl",    "Retro_Point", "Harbour",     "Junction",   "Old_Mill",      "Cosmic_Cafe",
    "Byte_Bazaar",  "Echo_Room",  "Red_Dragon",   "Blue_Wave",  "Valley_BBS",    "Amber",
    "Stone_Circle", "Archive",    "Midnight",     "Terminal",   "Owl_Point",     "Pier_9"};
constexpr std::array<std::string_view, 28> k_towns = {
    "Berlin",    "Hamburg",  "Muenchen",  "Koeln",      "Frankfurt", "Stuttgart", "Duesseldorf",
    "Leipzig",   "Dresden",  "Hannover",  "Nuernberg",  "Bremen",    "Wien",      "Graz",
    "Zuerich",   "Bern",     "Amsterdam", "Rotterdam",  "Brussel",   "Antwerpen", "Praha",
    "Brno",      "Warszawa", "Krakow",    "Helsinki",   "Oslo",      "Stockholm", "Kobenhavn"};
constexpr std::array<std::string_view, 16> k_first = {
    "Hans", "Anna", "Peter", "Maria", "Jan", "Eva", "Thomas", "Petra",
    "Lars", "Ingrid", "Marek", "Zofia", "Pekka", "Sanna", "Dirk", "Ute"};
constexpr std::array<std::string_view, 16> k_last = {
    "Meier", "Schmidt", "Novak", "de_Vries", "Jansen", "Kowalski", "Virtanen", "Hansen",
    "Berg", "Huber", "Bauer", "Peeters", "Svoboda", "Nielsen", "Lindqvist", "Wagner"};
constexpr std::array<std::string_view, 11> k_country = {"49", "43", "41", "31", "32", "420",
                                                        "48", "358", "47", "46", "45"};
// Flag strings as they stand after the baud rate.
constexpr std::array<std::string_view, 16> k_flags = {
    "CM,XA",
    "XA",
    "CM,XA,V34",
    "MO",
    "CM,XW",
    "CM,XA,V34,V42B",
    "MO,XW",
    "CM,IBN,INA:bbs.example.net",
    "CM,XX,V32B,IBN,ITN",
    "LO,XA,U,ENC",
    "CM,IBN,IFC",
    "XA,V34,#09",
    "CM,IBN:24555,IMI",
    "CM,XA,ZYX",
    "MO,IBN",
    "CM,XW,V90C,X75"};

// One row of the rate table; the rows are read in order, so `below` must rise and the last row
// must be 1.0.
struct TRate {
    std::string_view text;
    double below;  // cumulative chance
};
constexpr std::array<TRate, 6> k_rates = {{{"33600", 0.35},
                                           {"9600", 0.75},
                                           {"2400", 0.85},
                                           {"300", 0.90},
                                           {"14400", 0.95},
                                           {"28800", 1.00}}};

// One uniform draw is walked down the cumulative table: u = 0.80 passes 0.35 and 0.75 and stops at
// 0.85, giving "2400". unit() stays below 1.0, so the final return is only a guard.
std::string_view pick_rate(TRandom& rnd) {
    const double u = rnd.unit();
    for (const TRate& r : k_rates) {
        if (u < r.below) return r.text;
    }
    return k_rates.back().text;
}

// Each digit is one draw modulo 10, so the number of draws equals `count`.
void append_digits(std::string& out, TRandom& rnd, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('0' + rnd.below(10));
}

// Produces country code, a dash, 2 or 3 digits, a dash and 5 to 7 digits; the group lengths are
// drawn too, so the phone uses a varying number of draws.
void append_phone(std::string& out, TRandom& rnd) {
    out += rnd.pick(k_country);
    out += '-';
    append_digits(out, rnd, 2 + rnd.below(2));
    out += '-';
    append_digits(out, rnd, 5 + rnd.below(3));
}

// Joined with '_' so the sysop field holds no space.
void append_sysop(std::string& out, TRandom& rnd) {
    out += rnd.pick(k_first);
    out += '_';
    out += rnd.pick(k_last);
}

// One finding a line can be made to carry.
enum class TFinding : std::uint8_t {
    none,
    empty_system,    // warning
    empty_location,  // warning
    empty_sysop,     // warning
    bad_comment,     // warning: unknown comment type
    empty_line,      // warning
    bad_flag,        // error
    bad_rate,        // error
    bad_phone,       // error
    bad_type,        // error
};

// Warning parts only ever get warnings; an errors part gets an error with chance 0.3 and otherwise
// a warning, so it carries both kinds.
TFinding pick_finding(TRandom& rnd, TPartKind kind) {
    constexpr std::array<TFinding, 5> warnings = {TFinding::empty_system, TFinding::empty_location,
                                                  TFinding::empty_sysop, TFinding::bad_comment,
                                                  TFinding::empty_line};
    constexpr std::array<TFinding, 4> errors = {TFinding::bad_flag, TFinding::bad_rate,
                                                TFinding::bad_phone, TFinding::bad_type};
    if (kind == TPartKind::errors && rnd.unit() < 0.3) return rnd.pick(errors);
    return rnd.pick(warnings);
}

// One entry line: `type` (empty for a node), number, names, phone, rate,
// flags, carrying `finding`.
void entry_line(std::string& out, TRandom& rnd, std::string_view type, std::uint32_t number,
                TFinding finding) {
    // `out` is reused across calls, so it is cleared first; the caller passes the same string for
    // every line.
    out.clear();
    // bad_type swaps the real type for "Hubb", yet the "Pvt" test below still reads the real
    // `type`, so a private entry keeps "-Unpublished-".
    out += finding == TFinding::bad_type ? std::string_view("Hubb") : type;
    out += ',';
    out += std::to_string(number);
    out += ',';
    if (finding != TFinding::empty_system) {
        out += rnd.pick(k_systems);
        // About one system name in eight gets a numeric suffix from _0 to _99.
        if (rnd.below(8) == 0) {
            out += '_';
            out += std::to_string(rnd.below(100));
        }
    }
    out += ',';
    if (finding != TFinding::empty_location) out += rnd.pick(k_towns);
    out += ',';
    if (finding != TFinding::empty_sysop) append_sysop(out, rnd);
    out += ',';
    if (finding == TFinding::bad_phone) {
        out += "49-30-CALL-ME";
    } else if (type == "Pvt") {
        out += "-Unpublished-";
    } else {
        append_phone(out, rnd);
    }
    out += ',';
    // "9601" is not in k_zone_baud, so it fails the rate check under either rule set.
    out += finding == TFinding::bad_rate ? std::string_view("9601") : pick_rate(rnd);
    out += ',';
    out += rnd.pick(k_flags);
    // The flags come from k_flags first, so ",XYZ" is always appended after a valid flag list.
    if (finding == TFinding::bad_flag) out += ",XYZ";
}

// Entries of one host at most: the numbers stay well inside 1..32767.
constexpr std::uint64_t k_max_host_entries = 32000;
// With k_max_host_entries this caps a part at 99 nets; quilt_zonegen rejects parts longer than 99
// × 32000 lines to keep to it.
constexpr std::uint64_t k_max_hosts = 99;
constexpr std::uint64_t k_region_nodes = 5;

}  // namespace

// Splits on commas, keeping any empty piece between two commas; an empty list string gives an
// empty vector.
std::vector<std::string> zone_allow_flags() {
    std::vector<std::string> out;
    std::string_view rest = k_zone_allow_flags;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        out.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return out;
}

// Parts are clamped to 1..k_max_parts before anything divides by them. Example: 1,000,000 lines, 2
// percent, 100 parts of 10,000 lines: 40 parts are not clean, so findable is 400,000, wanted is
// 20,000 and the chance is 0.05. Host lines and the three opening lines never take a finding, so
// the real share comes out a little below the request.
TZoneGen::TZoneGen(const TZoneShape& shape) : shape_(shape) {
    shape_.parts = std::clamp<std::uint32_t>(shape_.parts, 1, k_max_parts);
    std::uint64_t findable = 0;
    for (std::uint32_t p = 0; p < shape_.parts; ++p) {
        if (kind(p) != TPartKind::clean) findable += part_lines(p);
    }
    const double wanted = static_cast<double>(shape_.lines) * shape_.finding_percent / 100.0;
    finding_chance_ = findable == 0 ? 0.0 : std::min(1.0, wanted / static_cast<double>(findable));
}

std::string TZoneGen::update_name(std::uint32_t part) {
    return "REGION" + std::to_string(region(part)) + ".UPD";
}

// The pattern repeats every 20 parts, so the 20 parts of sample_lines hold exactly one errors part
// (part 13).
TPartKind TZoneGen::kind(std::uint32_t part) const {
    // Of every 20 parts: 12 clean, 7 with warnings, 1 with errors.
    switch (part % 20) {
        case 13: return TPartKind::errors;
        case 1: case 3: case 5: case 7: case 9: case 11: case 15: return TPartKind::warnings;
        default: return TPartKind::clean;
    }
}

// The remainder goes one line each to the first parts: 10 lines over 3 parts gives 4, 3 and 3,
// summing to shape_.lines.
std::uint64_t TZoneGen::part_lines(std::uint32_t part) const {
    const std::uint64_t base = shape_.lines / shape_.parts;
    return base + (part < shape_.lines % shape_.parts ? 1 : 0);
}

std::uint64_t TZoneGen::generate(std::uint32_t part,
                                 const std::function<void(std::string_view)>& line) const {
    // Each part seeds its own generator from the seed and its index, so any part can be made alone
    // or in any order with the same bytes.
    TRandom rnd(shape_.seed * 0x100000001B3ull + part);
    const std::uint32_t reg = region(part);
    const std::uint64_t total = part_lines(part);
    const TPartKind part_kind = kind(part);
    std::uint64_t emitted = 0;
    std::uint64_t findings = 0;
    std::string text;
    // Drops any line beyond the part's share, so a short part may lose its opening lines and a net
    // may be cut off at the end; the part always yields exactly `total` lines.
    const auto emit = [&](std::string_view s) {
        if (emitted < total) {
            line(s);
            ++emitted;
        }
    };

    const std::string name = std::to_string(reg);
    emit(";S Region " + name + " nodelist update for BenchNet");
    emit(";S Sent by the coordinator of region " + name + ", questions by netmail please");
    text = "Region," + name + ",Region_" + name + "_Coordinator,";
    text += k_towns[reg % k_towns.size()];
    text += ",";
    append_sysop(text, rnd);
    text += ",";
    append_phone(text, rnd);
    text += ",33600,CM,XA,V34,IBN,INA:r" + name + ".example.net";
    emit(text);

    // The lines left for nets after the three opening lines and the region nodes; 1 guards the
    // subtraction when the part is that short.
    const std::uint64_t rest = total > emitted + k_region_nodes ? total - emitted - k_region_nodes : 1;
    // Nets are spread over at most 99 hosts, yet never below 250 lines each: 10,000 lines gives
    // rest 9,992 and ceil(9,992 / 99) = 101, raised to 250, so about 40 nets.
    const std::uint64_t per_host =
        std::clamp<std::uint64_t>((rest + k_max_hosts - 1) / k_max_hosts, 250, k_max_host_entries);
    std::uint32_t host = 0;
    std::uint32_t number = 0;
    std::uint64_t in_host = 0;
    bool in_region = true;
    while (emitted < total) {
        std::string_view type;
        // The first five entries are region nodes numbered 1 to 5 under the Region entry; the
        // fifth matches entry % 211 == 5 and so is always "Down".
        if (in_region && number == k_region_nodes) in_region = false;
        // A new net opens once the current one holds per_host lines; in_host counts the Host line
        // too, so each full net is per_host lines long.
        if (!in_region && (host == 0 || in_host == per_host)) {
            ++host;
            number = 0;
            in_host = 0;
            type = "Host";
        }
        // Host entries are numbered region × 100 + host, e.g. 1001 for the first net of region 10;
        // other entries count 1, 2, ... afresh within each net.
        const std::uint32_t entry = type == "Host" ? reg * 100 + host : ++number;
        if (type.empty()) {
            ++in_host;
            type = entry % 50 == 0    ? std::string_view("Hub")
                   : entry % 40 == 7  ? std::string_view("Pvt")
                   : entry % 97 == 13 ? std::string_view("Hold")
                   : entry % 211 == 5 ? std::string_view("Down")
                                      : std::string_view();
        }
        TFinding finding = TFinding::none;
        // The draw happens only in parts that are not clean, so clean parts use fewer draws and
        // never carry a finding.
        if (part_kind != TPartKind::clean && type != "Host" && rnd.unit() < finding_chance_) {
            finding = pick_finding(rnd, part_kind);
            ++findings;
        }
        // Both of these replace the entry with another line, so its draws for names, phone and
        // rate are skipped, yet it still counts as a finding.
        if (finding == TFinding::empty_line) {
            emit("");
        } else if (finding == TFinding::bad_comment) {
            emit(";x odd comment in the middle of net " + std::to_string(reg * 100 + host));
        } else {
            entry_line(text, rnd, type, entry, finding);
            emit(text);
        }
        // Counted here, after the Host check above has used type, so the Host line takes one of
        // the net's per_host slots.
        if (type == "Host") ++in_host;
    }
    return findings;
}

// Every line ends in CR LF. AllowBaud is k_zone_baud joined by commas, and each part adds one line
// such as "File=Region,10,REGION10.UPD,2:10/0".
std::string zone_config(const TZoneGen& zone, std::string_view section, std::string_view standard) {
    std::string cfg =
        "[GENERAL]\r\n"
        "Log=quilt.log\r\n"
        "LogLevel=4\r\n"
        "Master=.\r\n"
        "Update=upd\r\n"
        "Bad=bad\r\n"
        "OutPath=out\r\n"
        "MailDir=in\r\n"
        "Netmail=Fnetmail\r\n"
        "\r\n"
        "[";
    cfg += section;
    cfg +=
        "]\r\n"
        "OutFile=BENCHNET\r\n"
        "Type=Composite\r\n"
        "NetName=BenchNet\r\n"
        "Process=Friday\r\n"
        "NotifyErr=Yes\r\n"
        "NotifyOk=Yes\r\n"
        "OwnAddr=2:2/0\r\n"
        "Copyright=cpy.txt\r\n"
        "Prolog=pro.txt\r\n"
        "Epilog=epi.txt\r\n"
        "AllowBaud=";
    for (std::size_t i = 0; i < k_zone_baud.size(); ++i) {
        if (i > 0) cfg += ',';
        cfg += std::to_string(k_zone_baud[i]);
    }
    cfg += "\r\nAllowFlags=";
    cfg += k_zone_allow_flags;
    cfg += "\r\n";
    if (!standard.empty()) {
        cfg += "Standard=";
        cfg += standard;
        cfg += "\r\n";
    }
    cfg += "Data=Zone,2,BenchNet_Zone_2,Europe,Zone_Coordinator,49-30-5550000,33600,CM,XA,IBN\r\n";
    for (std::uint32_t p = 0; p < zone.shape().parts; ++p) {
        const std::string reg = std::to_string(TZoneGen::region(p));
        cfg += "File=Region,";
        cfg += reg;
        cfg += ",";
        cfg += TZoneGen::update_name(p);
        cfg += ",2:";
        cfg += reg;
        cfg += "/0\r\n";
    }
    return cfg;
}

std::string copyright_text() {
    return ";A\r\n"
           ";A BenchNet Nodelist, zone 2\r\n"
           ";A Copyright (C) 1990-#### the BenchNet zone coordinators.\r\n"
           ";A Distributed to members of BenchNet for the routing of netmail only.\r\n"
           ";A\r\n";
}

// Thirty ";S" lines; their count does not depend on the zone.
std::string prolog_text() {
    std::string text;
    for (int i = 1; i <= 30; ++i) {
        text += ";S Prolog line " + std::to_string(i) +
                ": how to read this list, whom to ask, where to send updates.\r\n";
    }
    return text;
}

// Ten ";E" lines, each ending in CR LF.
std::string epilog_text() {
    std::string text;
    for (int i = 1; i <= 10; ++i) {
        text += ";E Epilog line " + std::to_string(i) + ": end of the BenchNet zone 2 list.\r\n";
    }
    return text;
}

// Twenty parts give one full clean/warnings/errors cycle, and since every part yields exactly
// part_lines lines the vector holds exactly `count` lines.
std::vector<std::string> sample_lines(std::size_t count, std::uint32_t seed) {
    TZoneShape shape;
    shape.parts = 20;
    shape.lines = count;
    shape.seed = seed;
    const TZoneGen zone(shape);
    std::vector<std::string> lines;
    lines.reserve(count);
    for (std::uint32_t p = 0; p < shape.parts; ++p) {
        zone.generate(p, [&](std::string_view l) { lines.emplace_back(l); });
    }
    return lines;
}

}  // namespace quilt::bench
