#pragma once
// FidoNet node addresses: the record, its text forms, the parser of the
// configuration's address texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/text.h"

namespace quilt {

struct TNetAddr {
    std::uint16_t ZONE = 0;
    std::uint16_t NET = 0;
    std::uint16_t NODE = 0;
    std::uint16_t POINT = 0;  // 0 = the node itself
    Text<12> DOMAIN;          // upper case when read by STR2ADDR; empty = none
};

// zone:net/node[.point][@domain]
std::string ADDR2STR(const TNetAddr& addr);
// zone:net/node[.point]
std::string ADDR2STRND(const TNetAddr& addr);
// Reads an address text into `addr`, which is cleared first. Never fails:
// every text yields some address.
void STR2ADDR(std::string_view text, TNetAddr& addr);

}  // namespace quilt
