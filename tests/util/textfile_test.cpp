#include "util/textfile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // Lines handed out as views are the same lines.
    EXPECT_TRUE(in.open(dir.file("t")));
    std::vector<std::string> viewed;
    std::string_view view;
    while (in.next_view(view)) viewed.emplace_back(view);
    EXPECT_EQ(viewed, out);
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
    // A CR LF pair, a long line and a 0x1A that straddle the boundary of
    // two reads behave as anywhere else.
    const std::size_t block = TTextReader::k_block;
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

    // A 0x1A in the second block only, with another line end style after
    // the boundary.
    got = lines_of(std::string(block, '\n') + "x\ry\x1A" "z\n");
    ASSERT_EQ(got.size(), block + 2);
    EXPECT_EQ(got[block], "x");
    EXPECT_EQ(got[block + 1], "y");
}

TEST(TextReader, ByteLimitEndsTheFileWhereItFalls) {
    testing::TempDir dir;
    const std::size_t block = TTextReader::k_block;
    const struct {
        std::uint64_t limit;
        std::string content;
        Lines want;
        bool reached;
    } cases[] = {
        {0, "ab\ncd\n", {"ab", "cd"}, false},          // no limit
        {6, "ab\ncd\n", {"ab", "cd"}, false},          // the file is exactly as long
        {4, "ab\ncd\n", {"ab", "c"}, true},            // cut inside a line
        {3, "ab\r\ncd", {"ab"}, true},                  // cut between CR and LF
        {block + 2, std::string(block, 'x') + "\nyz\n", {std::string(255, 'x'), "y"}, true},
    };
    for (const auto& c : cases) {
        testing::write_file(dir.file("t"), c.content);
        TTextReader in;
        in.set_byte_limit(c.limit);
        ASSERT_TRUE(in.open(dir.file("t")));
        Lines got;
        std::string line;
        while (in.next(line)) got.push_back(line);
        EXPECT_EQ(got, c.want) << c.limit;
        EXPECT_EQ(in.limit_reached(), c.reached) << c.limit;
        EXPECT_FALSE(in.failed());
    }
}

TEST(TextReader, StandardInputMayBeAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int saved = ::dup(0);
    ASSERT_EQ(::dup2(fds[0], 0), 0);
    ::close(fds[0]);
    ASSERT_EQ(::write(fds[1], "one\r\ntwo", 8), 8);
    ::close(fds[1]);
    TTextReader in;
    ASSERT_TRUE(in.open_stdin());
    Lines got;
    std::string line;
    while (in.next(line)) got.push_back(line);
    EXPECT_TRUE(in.close());
    // Closing the reader leaves standard input itself open.
    EXPECT_NE(::fcntl(0, F_GETFD), -1);
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(got, (Lines{"one", "two"}));
}

TEST(TextReader, DirectoriesAndMissingFilesDoNotOpen) {
    testing::TempDir dir;
    TTextReader in;
    EXPECT_FALSE(in.open(dir.path()));
    EXPECT_TRUE(in.not_regular());
    EXPECT_FALSE(in.open(dir.file("missing")));
    EXPECT_FALSE(in.not_regular());
    EXPECT_EQ(in.error(), TIoError::not_found);
    // Neither a FIFO (which would wait for a writer) nor an endless device.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    EXPECT_FALSE(in.open(dir.file("fifo")));
    EXPECT_TRUE(in.not_regular());
    EXPECT_FALSE(in.open("/dev/zero"));
    EXPECT_TRUE(in.not_regular());
    std::string line;
    EXPECT_FALSE(in.next(line));
}

// Refusing links, a symbolic link is not opened whatever it points to, and
// nothing is read through it; a regular file opens as always and tells which
// file it is.
TEST(TextReader, RefusedLinksAreNeverFollowed) {
    testing::TempDir dir;
    testing::write_file(dir.file("secret"), "root:x:0:0\n");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    const struct {
        const char* name;
        const char* target;
    } links[] = {{"to-file", "secret"}, {"to-fifo", "fifo"}, {"to-nothing", "nowhere"},
                 {"to-directory", "."}};
    TTextReader in;
    std::string line;
    for (const auto& l : links) {
        SCOPED_TRACE(l.name);
        ASSERT_EQ(::symlink(l.target, dir.file(l.name).c_str()), 0);
        EXPECT_FALSE(in.open(dir.file(l.name), TTextReader::TLinks::refuse));
        EXPECT_TRUE(in.not_regular());
        EXPECT_FALSE(in.next(line));
    }
    // Followed unless refused.
    ASSERT_TRUE(in.open(dir.file("to-file")));
    ASSERT_TRUE(in.next(line));
    EXPECT_EQ(line, "root:x:0:0");

    ASSERT_TRUE(in.open(dir.file("secret"), TTextReader::TLinks::refuse));
    EXPECT_FALSE(in.not_regular());
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("secret").c_str(), &st), 0);
    EXPECT_EQ(in.id().ino, static_cast<std::uint64_t>(st.st_ino));
    EXPECT_TRUE(fsys::names_file(dir.file("secret"), in.id()));
    EXPECT_FALSE(fsys::names_file(dir.file("to-file"), in.id()));  // the link itself is not it
    EXPECT_TRUE(in.close());
}

}  // namespace
}  // namespace quilt
