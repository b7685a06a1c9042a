// Renames that never replace, case-blind lookup, atomic replacement, and the
// file helpers of the general toolbox built on them.
#include "util/fsys.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "support/tempdir.h"
#include "util/generalp.h"

namespace quilt {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

int entries_in(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    }
    closedir(d);
    return n;
}

TEST(RenameNoReplace, RefusesExistingTarget) {
    TempDir dir;
    write_file(dir.file("a"), "A");
    write_file(dir.file("b"), "B");
    EXPECT_EQ(fsys::rename_noreplace(dir.file("a"), dir.file("b")), EEXIST);
    EXPECT_EQ(read_file(dir.file("a")), "A");
    EXPECT_EQ(read_file(dir.file("b")), "B");
    EXPECT_EQ(fsys::rename_noreplace(dir.file("a"), dir.file("c")), 0);
    EXPECT_FALSE(exists(dir.file("a")));
    EXPECT_EQ(read_file(dir.file("c")), "A");
    EXPECT_EQ(fsys::rename_noreplace(dir.file("nothing"), dir.file("d")), ENOENT);
}

TEST(FindNocase, ExactFirstThenCaseBlind) {
    TempDir dir;
    write_file(dir.file("NET123.UPD"), "x");
    EXPECT_EQ(fsys::find_nocase(dir.file("NET123.UPD")), dir.file("NET123.UPD"));
    EXPECT_EQ(fsys::find_nocase(dir.file("net123.upd")), dir.file("NET123.UPD"));
    EXPECT_EQ(fsys::find_nocase(dir.file("net124.upd")), "");
    // Both spellings present: the exact one wins.
    write_file(dir.file("net123.upd"), "y");
    EXPECT_EQ(fsys::find_nocase(dir.file("net123.upd")), dir.file("net123.upd"));
    EXPECT_EQ(fsys::find_nocase(dir.file("nosuchdir/x")), "");
}

TEST(WriteFileAtomic, ReplacesKeepingPermissions) {
    TempDir dir;
    const std::string f = dir.file("quilt.cfg");
    ASSERT_TRUE(fsys::write_file_atomic(f, "new\r\n"));
    struct stat st{};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // a new file

    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    ASSERT_TRUE(fsys::write_file_atomic(f, "second"));
    EXPECT_EQ(read_file(f), "second");
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries_in(dir.path()), 1);  // no temporary left behind
}

TEST(WriteFileAtomic, FailureLeavesOldFileAndNoTemp) {
    TempDir dir;
    // The target is a non-empty directory: the final rename must fail.
    const std::string target = dir.file("cfg");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    write_file(target + "/inner", "keep");
    EXPECT_FALSE(fsys::write_file_atomic(target, "data"));
    EXPECT_EQ(read_file(target + "/inner"), "keep");
    EXPECT_EQ(entries_in(dir.path()), 1);
    // A directory that does not exist.
    EXPECT_FALSE(fsys::write_file_atomic(dir.file("no/such"), "data"));
}

TEST(WriteFileAtomic, ALinkStaysALinkAndItsFileIsReplaced) {
    TempDir dir;
    const std::string real = dir.file("real.cfg");
    const std::string link = dir.file("quilt.cfg");
    write_file(real, "old");
    ASSERT_EQ(symlink("real.cfg", link.c_str()), 0);
    ASSERT_TRUE(fsys::write_file_atomic(link, "new"));
    struct stat st{};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(real), "new");
}

TEST(FileHelpers, ExistMoveDelete) {
    TempDir dir;
    write_file(dir.file("old"), "OLD");
    write_file(dir.file("there"), "THERE");
    EXPECT_TRUE(FILEEXIST(dir.file("old")));
    EXPECT_FALSE(FILEEXIST(dir.file("missing")));

    // An existing target is never replaced; neither file changes.
    EXPECT_FALSE(MOVEFILE(dir.file("old"), dir.file("there")));
    EXPECT_EQ(read_file(dir.file("old")), "OLD");
    EXPECT_EQ(read_file(dir.file("there")), "THERE");

    EXPECT_TRUE(MOVEFILE(dir.file("old"), dir.file("new")));
    EXPECT_FALSE(exists(dir.file("old")));
    EXPECT_EQ(read_file(dir.file("new")), "OLD");
    EXPECT_FALSE(MOVEFILE(dir.file("old"), dir.file("again")));
    EXPECT_FALSE(exists(dir.file("again")));

    EXPECT_TRUE(DELFILE(dir.file("new")));
    EXPECT_FALSE(DELFILE(dir.file("new")));
}

// Moves across file systems copy, publish and then delete. Needs a second
// file system beside the temporary directory; /dev/shm usually is one.
TEST(FileHelpers, MoveAcrossFileSystems) {
    TempDir dir;
    struct stat a{}, b{};
    if (stat(dir.path().c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev ||
        access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second writable file system at /dev/shm";
    }
    char tmpl[] = "/dev/shm/quilt-move-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;
    write_file(other + "/upd", std::string(100000, 'u'));
    ASSERT_EQ(chmod((other + "/upd").c_str(), 0600), 0);
    EXPECT_TRUE(MOVEFILE(other + "/upd", dir.file("upd")));
    EXPECT_FALSE(exists(other + "/upd"));
    EXPECT_EQ(read_file(dir.file("upd")), std::string(100000, 'u'));
    struct stat st{};
    ASSERT_EQ(stat(dir.file("upd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A copy that fails (the source is a directory, unreadable as a file)
    // leaves the source and no target, not even a temporary.
    ASSERT_EQ(mkdir((other + "/sub").c_str(), 0755), 0);
    EXPECT_FALSE(MOVEFILE(other + "/sub", dir.file("sub")));
    EXPECT_TRUE(fsys::is_directory(other + "/sub"));
    EXPECT_EQ(entries_in(dir.path()), 1);

    rmdir((other + "/sub").c_str());
    rmdir(other.c_str());
}

TEST(FileHelpers, MoveReplacingAcrossFileSystems) {
    TempDir dir;
    struct stat a{}, b{};
    if (stat(dir.path().c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev ||
        access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second writable file system at /dev/shm";
    }
    char tmpl[] = "/dev/shm/quilt-move-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;
    write_file(other + "/NET1.UPD", "new\r\n");
    write_file(dir.file("NET1.UPD"), "old\r\n");
    // The old file is replaced, the source goes, nothing else stays behind.
    EXPECT_EQ(fsys::move_replacing(other + "/NET1.UPD", dir.file("NET1.UPD")), 0);
    EXPECT_FALSE(exists(other + "/NET1.UPD"));
    EXPECT_EQ(read_file(dir.file("NET1.UPD")), "new\r\n");
    EXPECT_EQ(entries_in(dir.path()), 1);
    // A failed copy keeps the source and the old target.
    ASSERT_EQ(mkdir((other + "/sub").c_str(), 0755), 0);
    EXPECT_NE(fsys::move_replacing(other + "/sub", dir.file("NET1.UPD")), 0);
    EXPECT_EQ(read_file(dir.file("NET1.UPD")), "new\r\n");
    EXPECT_EQ(entries_in(dir.path()), 1);
    rmdir((other + "/sub").c_str());
    rmdir(other.c_str());
}

TEST(FileHelpers, MoveReplacingOnOneFileSystem) {
    TempDir dir;
    write_file(dir.file("in.upd"), "new");
    write_file(dir.file("out.upd"), "old");
    EXPECT_EQ(fsys::move_replacing(dir.file("in.upd"), dir.file("out.upd")), 0);
    EXPECT_FALSE(exists(dir.file("in.upd")));
    EXPECT_EQ(read_file(dir.file("out.upd")), "new");
    EXPECT_NE(fsys::move_replacing(dir.file("missing"), dir.file("out.upd")), 0);
    EXPECT_EQ(read_file(dir.file("out.upd")), "new");
}

TEST(FileHelpers, MoveReplacingNeverTurnsAFileIntoALinkToItself) {
    TempDir dir;
    const std::string filed = dir.file("filed.upd");
    write_file(filed, "accepted update\r\n");
    // A symbolic link and a hard link in the inbound, both naming the filed
    // update: the inbound name goes, the filed update stays a whole file.
    const std::string sym = dir.file("sym.upd");
    ASSERT_EQ(::symlink(filed.c_str(), sym.c_str()), 0);
    EXPECT_EQ(fsys::move_replacing(sym, filed), 0);
    const std::string hard = dir.file("hard.upd");
    ASSERT_EQ(::link(filed.c_str(), hard.c_str()), 0);
    EXPECT_EQ(fsys::move_replacing(hard, filed), 0);
    struct stat st{};
    ASSERT_EQ(::lstat(filed.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(read_file(filed), "accepted update\r\n");
    EXPECT_FALSE(exists(sym));
    EXPECT_FALSE(exists(hard));
}

TEST(FileHelpers, OnlyRegularFilesExistAndNoneIsOpened) {
    TempDir dir;
    const std::string fifo = dir.file("NET100.UPD");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Opening a FIFO for reading would wait for a writer for ever.
    EXPECT_FALSE(FILEEXIST(fifo));
    EXPECT_FALSE(FILEEXIST("/dev/zero"));
    EXPECT_FALSE(FILEEXIST(dir.path()));
    write_file(dir.file("plain"), "x");
    EXPECT_TRUE(FILEEXIST(dir.file("plain")));
}

// A symbolic link is no plain file and is never compared through, whatever
// it points to; a regular file is, and names_file tells it from a file put
// in its place.
TEST(FileHelpers, PlainFilesAreNeverLinks) {
    TempDir dir;
    write_file(dir.file("a"), "same\r\n");
    write_file(dir.file("b"), "same\r\n");
    ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    EXPECT_TRUE(fsys::is_plain_file(dir.file("a")));
    EXPECT_FALSE(fsys::is_plain_file(dir.file("link")));
    EXPECT_TRUE(fsys::is_regular_file(dir.file("link")));  // which follows it
    EXPECT_FALSE(fsys::is_plain_file(dir.file("fifo")));
    EXPECT_FALSE(fsys::is_plain_file(dir.path()));
    EXPECT_FALSE(fsys::is_plain_file(dir.file("missing")));

    EXPECT_TRUE(fsys::same_contents(dir.file("a"), dir.file("b")));
    EXPECT_FALSE(fsys::same_contents(dir.file("link"), dir.file("b")));
    EXPECT_FALSE(fsys::same_contents(dir.file("b"), dir.file("link")));

    struct stat st{};
    ASSERT_EQ(::lstat(dir.file("a").c_str(), &st), 0);
    const fsys::TFileId id{static_cast<std::uint64_t>(st.st_dev),
                           static_cast<std::uint64_t>(st.st_ino)};
    EXPECT_TRUE(fsys::names_file(dir.file("a"), id));
    EXPECT_FALSE(fsys::names_file(dir.file("link"), id));
    EXPECT_FALSE(fsys::names_file(dir.file("a"), fsys::TFileId{}));
    ASSERT_EQ(::rename(dir.file("b").c_str(), dir.file("a").c_str()), 0);
    EXPECT_FALSE(fsys::names_file(dir.file("a"), id));

    EXPECT_EQ(fsys::remove_name(dir.file("link")), 0);
    EXPECT_TRUE(exists(dir.file("a")));
    EXPECT_EQ(fsys::remove_name(dir.file("link")), ENOENT);
}

TEST(RunLock, SecondHolderIsBusyUntilTheFirstEnds) {
    TempDir dir;
    const std::string path = dir.file("mynet.lck");
    auto first = std::make_unique<fsys::TRunLock>();
    ASSERT_EQ(first->acquire(path), TIoError::none);
    fsys::TRunLock second;
    EXPECT_EQ(second.acquire(path), TIoError::busy);
    EXPECT_FALSE(second.held());
    first.reset();
    EXPECT_EQ(second.acquire(path), TIoError::none);
    EXPECT_TRUE(second.held());
}

TEST(Paths, SplitAndReadAndDirectory) {
    const struct {
        const char* path;
        const char* dir;
        const char* name;
        const char* ext;
    } cases[] = {
        {"/a/b/NET123.UPD", "/a/b/", "NET123", ".UPD"},  // all three parts
        {"file", "", "file", ""},                        // name only
        {"/x.d/file", "/x.d/", "file", ""},              // dot in the directory only
        {"a.tar.gz", "", "a.tar", ".gz"},                // the last dot
        {"dir/", "dir/", "", ""},                        // directory only
    };
    for (const auto& c : cases) {
        fsys::PathParts p = fsys::split_path(c.path);
        EXPECT_EQ(p.dir, c.dir) << c.path;
        EXPECT_EQ(p.name, c.name) << c.path;
        EXPECT_EQ(p.ext, c.ext) << c.path;
    }
    TempDir dir;
    write_file(dir.file("r"), std::string("a\0b\r\n", 5));
    std::string got;
    EXPECT_TRUE(fsys::read_file(dir.file("r"), got));
    EXPECT_EQ(got, std::string("a\0b\r\n", 5));
    EXPECT_FALSE(fsys::read_file(dir.file("none"), got));
    EXPECT_TRUE(fsys::is_directory(dir.path()));
    EXPECT_FALSE(fsys::is_directory(dir.file("r")));
}

}  // namespace
}  // namespace quilt
