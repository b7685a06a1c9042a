/*
 * Tests TBufFile, a buffered file whose window size is given to the constructor: BLKWRITE and
 * BLKREAD work through that window, and after CLOSEFILE the bytes on disk must match what was
 * written. Each test opens a file in a temporary directory with OPENFILE, moves with SEEKFILE,
 * writes or reads, closes, then compares the disk contents using read_file. The pattern helper
 * makes bytes that vary along the string, so a shifted, lost or doubled block fails the
 * comparison.
 */
#include <gtest/gtest.h>

#include <string>

#include "msgbase/buffile.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using quilt::testing::read_file;
using quilt::testing::TempDir;
using quilt::testing::write_file;

// Cycles through 23 characters starting at base; pattern(25) gives 'a' to 'w' and then "ab".
// Neighbouring bytes therefore always differ.
std::string pattern(std::size_t n, char base = 'a') {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + i % 23);
    return s;
}

bool write_str(TBufFile& f, const std::string& s) {
    // The cast keeps only the low 16 bits of sizes above 65535; every string here is far smaller.
    return f.BLKWRITE(s.data(), static_cast<std::uint16_t>(s.size()));
}

TEST(BufFile, HeaderThenBytesOneAtATimeEndUpInOrder) {
    // The Fido message pattern: a 190-byte header, then the text byte by
    // byte, through windows of several sizes (the last ones cross windows).
    for (std::uint16_t window : {std::uint16_t{1024}, std::uint16_t{200}, std::uint16_t{64}}) {
        SCOPED_TRACE(window);
        TempDir dir;
        TBufFile f(window);
        ASSERT_TRUE(f.OPENFILE(dir.file("m"), share::k_mode_rw_denynone));
        std::string header = pattern(190, 'A');
        std::string text = pattern(1500);
        ASSERT_TRUE(write_str(f, header));
        for (char c : text) ASSERT_TRUE(f.BLKWRITE(&c, 1));
        // 190 header bytes plus 1500 text bytes.
        EXPECT_EQ(f.FILEPOS(), 1690);
        ASSERT_TRUE(f.CLOSEFILE());
        EXPECT_EQ(read_file(dir.file("m")), header + text);
    }
}

TEST(BufFile, TwoBytesInsideTheWindowChangeOnlyThoseBytes) {
    TempDir dir;
    std::string original = pattern(190);
    // Inside the window of a message being built ...
    {
        TBufFile f(1024);
        ASSERT_TRUE(f.OPENFILE(dir.file("new"), share::k_mode_rw_denynone));
        ASSERT_TRUE(write_str(f, original));
        // Offset 174 lies inside the 190 bytes already written, so these two bytes overwrite
        // existing ones instead of extending the file.
        ASSERT_TRUE(f.SEEKFILE(174));
        ASSERT_TRUE(f.BLKWRITE("\x34\x12", 2));
        EXPECT_EQ(f.FILEPOS(), 176);
        ASSERT_TRUE(f.CLOSEFILE());
    }
    // ... and in a file that exists already.
    write_file(dir.file("old"), original);
    {
        TBufFile f(1024);
        ASSERT_TRUE(f.OPENFILE(dir.file("old"), share::k_mode_rw_denynone));
        ASSERT_TRUE(f.SEEKFILE(174));
        ASSERT_TRUE(f.BLKWRITE("\x34\x12", 2));
        ASSERT_TRUE(f.CLOSEFILE());
    }
    std::string expected = original;
    expected[174] = '\x34';
    expected[175] = '\x12';
    EXPECT_EQ(read_file(dir.file("new")), expected);
    EXPECT_EQ(read_file(dir.file("old")), expected);
}

TEST(BufFile, AppendingToAnExistingFileKeepsItsBytes) {
    TempDir dir;
    std::string original = pattern(300);
    write_file(dir.file("f"), original);
    TBufFile f(1024);
    ASSERT_TRUE(f.OPENFILE(dir.file("f"), share::k_mode_rw_denynone));
    EXPECT_EQ(f.RAWSIZE(), 300);
    // 300 is the end of the file as RAWSIZE reports it, so this write appends.
    ASSERT_TRUE(f.SEEKFILE(300));
    ASSERT_TRUE(write_str(f, "tail"));
    ASSERT_TRUE(f.CLOSEFILE());
    EXPECT_EQ(read_file(dir.file("f")), original + "tail");
}

TEST(BufFile, ReadsBackAcrossWindowsAndStopsAtTheEnd) {
    TempDir dir;
    std::string data = pattern(700);
    TBufFile f(128);
    ASSERT_TRUE(f.OPENFILE(dir.file("f"), share::k_mode_rw_denynone));
    ASSERT_TRUE(write_str(f, data));
    ASSERT_TRUE(f.SEEKFILE(5));
    std::string back(800, '\0');
    std::uint16_t got = 0;
    ASSERT_TRUE(f.BLKREAD(back.data(), 800, got));
    // From offset 5 of 700 bytes only 695 remain, fewer than the 800 asked for. BLKREAD still
    // returns true and reports the short count in got.
    EXPECT_EQ(got, 695);
    EXPECT_EQ(back.substr(0, got), data.substr(5));

    // At and past the end: true with nothing read.
    for (std::int32_t at : {700, 900}) {
        ASSERT_TRUE(f.SEEKFILE(at));
        // A non-zero start value shows that BLKREAD sets got to 0 itself.
        got = 7;
        EXPECT_TRUE(f.BLKREAD(back.data(), 10, got));
        EXPECT_EQ(got, 0);
    }
    ASSERT_TRUE(f.CLOSEFILE());

    // Reopened: a read of the whole file in small pieces.
    ASSERT_TRUE(f.OPENFILE(dir.file("f"), share::k_mode_rw_denynone));
    std::string all;
    char piece[50];
    do {
        ASSERT_TRUE(f.BLKREAD(piece, sizeof piece, got));
        all.append(piece, got);
    } while (got == sizeof piece);
    EXPECT_EQ(all, data);
}

TEST(BufFile, ClosedFileRefusesEverything) {
    TBufFile f(64);
    std::uint16_t got = 3;
    char c = 'x';
    EXPECT_FALSE(f.is_open());
    EXPECT_FALSE(f.BLKWRITE(&c, 1));
    EXPECT_FALSE(f.BLKREAD(&c, 1, got));
    // got is cleared even when the read is refused.
    EXPECT_EQ(got, 0);
    EXPECT_FALSE(f.SEEKFILE(0));
    EXPECT_FALSE(f.WRITEBUFFER());
    EXPECT_FALSE(f.CLOSEFILE());
    TempDir dir;
    EXPECT_FALSE(f.OPENFILE(dir.file("no/dir/file"), share::k_mode_rw_denynone));
}

}  // namespace
}  // namespace quilt
