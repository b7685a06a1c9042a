#include "util/textfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "support/tempdir.h"

namespace quilt {
namespace {

std::vector<std::string> lines_of(const std::string& content, bool* failed = nullptr) {
    testing::TempDir dir;
    testing::write_file(dir.file("t"), content);
    TTextReader in;
    EXPECT_TRUE(in.open(dir.file("t")));
    std::vector<std::string> out;
    std::string line;
    while (in.next(line)) out.push_back(line);
    if (failed) *failed = in.failed();
    EXPECT_TRUE(in.close());
    return out;
}

using Lines = std::vector<std::string>;

TEST(TextReader, LineEndsAndEndOfFile) {
    const struct {
        const char* name;
        std::string content;
        Lines want;
    } cases[] = {
        {"CR LF", "a\r\nb\r\n", {"a", "b"}},
        {"LF alone", "a\nb\n", {"a", "b"}},
        {"CR alone", "a\rb\r", {"a", "b"}},
        {"LF CR ends two lines", "a\n\rb", {"a", "", "b"}},
        {"last line without end", "a\r\nb", {"a", "b"}},
        {"empty file", "", {}},
        {"blank lines kept", "\r\n\r\nx\r\n", {"", "", "x"}},
        {"0x1A ends the file", "a\r\nb\x1A" "c\r\n", {"a", "b"}},
        {"0x1A after a line end", "a\r\n\x1A" "junk", {"a"}},
        {"0x1A first is a line of its own", "\x1A" "abc", {"\x1A"}},
        {"NUL is ordinary", std::string("a\0b\r\n", 5), {std::string("a\0b", 3)}},
    };
    for (const auto& c : cases) EXPECT_EQ(lines_of(c.content), c.want) << c.name;
}

TEST(TextReader, LongLinesAreCutAndTheRestSkipped) {
    const std::string longer(300, 'x');
    EXPECT_EQ(lines_of(longer + "\r\nnext\r\n"), (Lines{std::string(255, 'x'), "next"}));
    EXPECT_EQ(lines_of(std::string(255, 'y') + "\n"), (Lines{std::string(255, 'y')}));
}

TEST(TextReader, LinesAcrossReadBlocks) {
    // The reader works in blocks of 64 KiB: a CR LF pair, a long line and a
    // 0x1A that straddle the block boundary behave as anywhere else.
    const std::size_t block = 64 * 1024;
    std::string a(block - 1, 'a');
    bool failed = true;
    Lines got = lines_of(a + "\r\nz\r\n", &failed);  // CR last of block 1, LF first of block 2
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(255, 'a'));
    EXPECT_EQ(got[1], "z");
    EXPECT_FALSE(failed);

    std::string filler;
    while (filler.size() + 10 < block - 3) filler += "123456789\n";
    filler += std::string(block - 3 - filler.size(), 'q');
    got = lines_of(filler + "abcdef\r\n\x1A" "rest");  // a line runs over the boundary
    EXPECT_EQ(got.back(), std::string(block - 3 - (filler.rfind('\n') + 1), 'q') + "abcdef");
}

TEST(TextReader, DirectoriesAndMissingFilesDoNotOpen) {
    testing::TempDir dir;
    TTextReader in;
    EXPECT_FALSE(in.open(dir.path()));
    EXPECT_FALSE(in.open(dir.file("missing")));
    // Neither a FIFO (which would wait for a writer) nor an endless device.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    EXPECT_FALSE(in.open(dir.file("fifo")));
    EXPECT_FALSE(in.open("/dev/zero"));
    std::string line;
    EXPECT_FALSE(in.next(line));
}

}  // namespace
}  // namespace quilt
