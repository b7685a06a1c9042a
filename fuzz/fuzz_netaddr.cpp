// Address texts: every text reads as some address, and the text form of
// that address reads back as the same address.
#include <cstdint>
#include <string>

#include "app/netaddr.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilt;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TNetAddr a;
    STR2ADDR(text, a);
    const std::string printed = ADDR2STR(a);
    TNetAddr b;
    STR2ADDR(printed, b);
    if (a.ZONE != b.ZONE || a.NET != b.NET || a.NODE != b.NODE || a.POINT != b.POINT || a.DOMAIN.view() != b.DOMAIN.view())
        fuzz::fail("the text form of an address reads back as another address");
    if (printed.rfind(ADDR2STRND(a), 0) != 0) fuzz::fail("the form without domain is no prefix of the full form");
    return 0;
}
