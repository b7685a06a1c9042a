#include "app/netaddr.h"

#include <gtest/gtest.h>

#include <string>

namespace quilt {
namespace {

struct AddrCase {
    std::string_view text;
    std::uint16_t zone, net, node, point;
    std::string_view domain;
    std::string_view full;       // ADDR2STR
    std::string_view no_domain;  // ADDR2STRND
};

const AddrCase kAddrs[] = {
    // plain node address, printed back unchanged
    {"2:240/5", 2, 240, 5, 0, "", "2:240/5", "2:240/5"},
    // point and domain; the domain is upper-cased
    {"2:240/5.1@fidonet", 2, 240, 5, 1, "FIDONET", "2:240/5.1@FIDONET", "2:240/5.1"},
    // a '.' after the '@' belongs to the domain
    {"2:240/5@fido.net", 2, 240, 5, 0, "FIDO.NET", "2:240/5@FIDO.NET", "2:240/5"},
    // ... also when the node part is no number
    {"2:240/user@example.com", 2, 240, 0, 0, "EXAMPLE.COM", "2:240/0@EXAMPLE.COM", "2:240/0"},
    // a '.' before the '@' starts the point, the domain keeps its own '.'
    {"2:240/5.7@fidonet.org", 2, 240, 5, 7, "FIDONET.ORG", "2:240/5.7@FIDONET.ORG", "2:240/5.7"},
    // no zone
    {"240/5", 0, 240, 5, 0, "", "0:240/5", "0:240/5"},
    // point 0 is not printed
    {"2:240/5.0", 2, 240, 5, 0, "", "2:240/5", "2:240/5"},
    // node not a number / missing
    {"2:240/x", 2, 240, 0, 0, "", "2:240/0", "2:240/0"},
    {"2:240/", 2, 240, 0, 0, "", "2:240/0", "2:240/0"},
    // empty text
    {"", 0, 0, 0, 0, "", "0:0/0", "0:0/0"},
    // long domain cut to 12 characters, in upper case
    {"1:2/3@averylongdomainname", 1, 2, 3, 0, "AVERYLONGDOM", "1:2/3@AVERYLONGDOM", "1:2/3"},
    // blanks around every number
    {" 2 : 240 / 5 ", 2, 240, 5, 0, "", "2:240/5", "2:240/5"},
    {" 2 : 240 / 5 . 3 @fidonet", 2, 240, 5, 3, "FIDONET", "2:240/5.3@FIDONET", "2:240/5.3"},
    // no '/': the net stays 0 (record cleared first)
    {"2:5", 2, 0, 5, 0, "", "2:0/5", "2:0/5"},
    // hexadecimal, negative and too large numbers wrap into 16 bits
    {"$10:-1/70000.$FFFF", 16, 65535, 4464, 65535, "", "16:65535/4464.65535", "16:65535/4464.65535"},
    // an '@' with nothing after it leaves no domain
    {"2:240/5@", 2, 240, 5, 0, "", "2:240/5", "2:240/5"},
    // separators taken at their first occurrence: "b:c" and "4.5" are no numbers
    {"1:b:c/3.4.5", 1, 0, 3, 0, "", "1:0/3", "1:0/3"},
};

TEST(NetAddr, ParseAndPrintTable) {
    for (const auto& c : kAddrs) {
        TNetAddr a;
        STR2ADDR(c.text, a);
        SCOPED_TRACE(std::string("text: \"") + std::string(c.text) + "\"");
        EXPECT_EQ(a.ZONE, c.zone);
        EXPECT_EQ(a.NET, c.net);
        EXPECT_EQ(a.NODE, c.node);
        EXPECT_EQ(a.POINT, c.point);
        EXPECT_EQ(a.DOMAIN.str(), c.domain);
        EXPECT_EQ(ADDR2STR(a), c.full);
        EXPECT_EQ(ADDR2STRND(a), c.no_domain);
    }
}

TEST(NetAddr, ParseClearsTheRecordFirst) {
    TNetAddr a;
    a.ZONE = 9;
    a.NET = 999;
    a.NODE = 9;
    a.POINT = 9;
    a.DOMAIN = "OLD";
    STR2ADDR("5", a);  // neither zone, net, point nor domain in the text
    EXPECT_EQ(a.ZONE, 0);
    EXPECT_EQ(a.NET, 0);
    EXPECT_EQ(a.NODE, 5);
    EXPECT_EQ(a.POINT, 0);
    EXPECT_TRUE(a.DOMAIN.empty());
}


}  // namespace
}  // namespace quilt
