#include "app/netaddr.h"

#include "util/generalp.h"
#include "util/strutil.h"

namespace quilt {

namespace {

// Numbers of an address text are read leniently and kept in 16 bits; a text
// that is no number gives 0.
std::uint16_t addr_number(std::string_view s) {
    return static_cast<std::uint16_t>(number_or_zero(s));
}

// Reads "number[@domain]" into `number` and the domain of `addr`.
void read_last_number(std::string_view rest, std::uint16_t& number, TNetAddr& addr) {
    const auto at = rest.find('@');
    if (at == std::string_view::npos) {
        number = addr_number(rest);
        addr.DOMAIN = "";
        return;
    }
    number = addr_number(rest.substr(0, at));
    addr.DOMAIN = UPSTR(rest.substr(at + 1));
}

}  // namespace

std::string ADDR2STRND(const TNetAddr& addr) {
    std::string s = INTTOSTR(addr.ZONE) + ":" + INTTOSTR(addr.NET) + "/" + INTTOSTR(addr.NODE);
    if (addr.POINT != 0) s += "." + INTTOSTR(addr.POINT);
    return s;
}

std::string ADDR2STR(const TNetAddr& addr) {
    std::string s = ADDR2STRND(addr);
    if (!addr.DOMAIN.empty()) s += "@" + addr.DOMAIN.str();
    return s;
}

void STR2ADDR(std::string_view text, TNetAddr& addr) {
    // Cleared first, so that a text without a net gives net 0 rather than
    // whatever the record held.
    addr = TNetAddr{};
    std::string_view rest = text;

    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        addr.ZONE = addr_number(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        addr.NET = addr_number(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
    }

    // A "." after the "@" belongs to the domain, not to a point number.
    const auto dot = rest.find('.');
    const auto at = rest.find('@');
    const bool has_point = dot != std::string_view::npos && (at == std::string_view::npos || dot < at);
    if (!has_point) {
        addr.POINT = 0;
        read_last_number(rest, addr.NODE, addr);
        return;
    }
    addr.NODE = addr_number(rest.substr(0, dot));
    rest.remove_prefix(dot + 1);
    read_last_number(rest, addr.POINT, addr);
}

}  // namespace quilt
