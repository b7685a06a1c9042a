#include "util/nameindex.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace quilt {
namespace {

TEST(NameIndex, ExactNameFirstThenAnyCase) {
    testing::TempDir dir;
    const std::string d = dir.path() + "/";
    testing::write_file(d + "net123.upd", "lower");
    testing::write_file(d + "NET123.UPD", "exact");
    testing::write_file(d + "Region2.Zip", "zip");
    testing::write_file(d + "other.txt", "x");
    TNameIndex index;
    ASSERT_TRUE(index.load(d, {"NET123.UPD", "region2.zip", "MISSING.UPD", "net123.UPD"}));
    const struct {
        const char* name;
        std::string want;
    } cases[] = {
        {"NET123.UPD", d + "NET123.UPD"},   // the exact name wins over the other case
        {"region2.zip", d + "Region2.Zip"}, // found in another case
        {"MISSING.UPD", ""},                // nothing of that name
        {"other.txt", ""},                  // present, but never asked for
    };
    for (const auto& c : cases) EXPECT_EQ(index.find(c.name), c.want) << c.name;
    // A second wanted spelling of the same name finds one of the two files,
    // whichever the directory lists first; both differ from it only in case.
    const std::string either = index.find("net123.UPD");
    EXPECT_TRUE(either == d + "net123.upd" || either == d + "NET123.UPD") << either;
}

TEST(NameIndex, UnreadableDirectoryFindsNothing) {
    testing::TempDir dir;
    TNameIndex index;
    EXPECT_FALSE(index.load(dir.path() + "/missing/", {"A.UPD"}));
    EXPECT_EQ(index.find("A.UPD"), "");
}

}  // namespace
}  // namespace quilt
