#pragma once
// The start-up check of the configuration: every problem of quilt.cfg is
// found before the run lock, the inbound or any base is touched, and
// reported the way compilers report theirs ("quilt.cfg:12: error: ...").
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "ini/inifile2.h"

namespace quilt {

struct TCfgFinding {
    std::uint32_t line = 0;  // 0: a key that is missing, which has no line
    bool error = true;       // false: a warning, the run goes on
    std::string text;
};

// The findings of one check, in the order they were found.
class TCfgReport {
public:
    void error(std::uint32_t line, std::string text);
    void warning(std::uint32_t line, std::string text);

    const std::vector<TCfgFinding>& findings() const { return findings_; }
    std::size_t errors() const { return errors_; }
    std::size_t warnings() const { return findings_.size() - errors_; }

    // One line per finding, "FILE:LINE: error: TEXT" ("FILE: error: TEXT"
    // without a line), ordered by line with the lineless ones first.
    void print(std::ostream& out, std::string_view file) const;

private:
    std::vector<TCfgFinding> findings_;
    std::size_t errors_ = 0;
};

// The keys each section knows, in the spelling the documentation uses.
const std::vector<std::string_view>& general_keys();
const std::vector<std::string_view>& segment_keys();

// The known key closest to `key` when it is a likely typing mistake of it,
// else empty.
std::string_view nearest_key(std::string_view key, const std::vector<std::string_view>& known);

// The section of that name in INI as the store finds it (the first one), or
// null.
const TIniSection* config_section(std::string_view name);
// The line of the first entry `key` of that section in INI (the one that
// counts), or 0 when there is none.
std::uint32_t config_line(std::string_view section, std::string_view key);

// True for a full node address: zone:net/node, optionally .point and
// @domain, blanks around it allowed; zone, net and node numbers, zone not 0.
bool is_full_address(std::string_view text);

// The whole check of SECNAME in INI into `report`, filling *CFG on the way:
// the values (PARSECFG), unknown and repeated keys, lines of no recognised
// form, and the directories the run reads and writes. Touches nothing.
void CHECKCFG(TCfgReport& report);

}  // namespace quilt
