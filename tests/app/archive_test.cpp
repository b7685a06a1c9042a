// ZIP archives: what we write is read by the common tools and gives the file
// back byte for byte; what we read is taken apart without trusting it, and
// every hostile or damaged archive is refused with nothing written outside
// the private directory.
#include "app/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/runquilt.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::find_program;
using testing::write_file;

// One mebibyte, so `big` below is exactly one byte over the 16 MB limit and `huge` is 20 MiB, four
// over it.
constexpr std::size_t k_mb = 1024 * 1024;

// Every path below `dir`, relative to it.
std::set<std::string> tree(const std::string& dir) {
    std::set<std::string> out;
    // The error_code form keeps a missing or removed directory from throwing: it yields an empty
    // set, which is how the tests check that a private directory has gone.
    std::error_code ec;
    // The walk stops at the first error, so a listing that hits a failure mid-way can be partial
    // rather than aborting the test.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Relative names let snapshots taken in different temporary directories be compared as
        // equal sets.
        out.insert(std::filesystem::relative(it->path(), dir).string());
    }
    return out;
}

// A segment-like text of `lines` CR LF lines.
std::string sample_text(int lines) {
    std::string s;
    for (int i = 0; i < lines; ++i) {
        s += ",";
        s += std::to_string(i);
        // i * 7919 % 1000 gives node numbers that vary but repeat, for example 919 for i = 1 and
        // 838 for i = 2, so the lines are alike enough for the write test to expect compression
        // below a third.
        s += ",Node_" + std::to_string(i * 7919 % 1000) +
             ",Pasadena_CA,John_Lin,-Unpublished-,300,CM,IBN\r\n";
    }
    return s;
}

// One entry for make_zip: type defaults to a regular file, and link is read only when type is
// AE_IFLNK.
struct TMember {
    TMember(std::string n, std::string d, unsigned t = AE_IFREG, std::string l = {})
        : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)) {}
    std::string name;
    std::string data;
    unsigned type;
    std::string link;  // the target of a symbolic link
};

// A deleter so archive_write_free still runs when an ASSERT returns early out of make_zip.
struct TArchiveWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Builds a ZIP archive with libarchive, as another program could have.
void make_zip(const std::string& path, const std::vector<TMember>& members,
              const char* passphrase = nullptr) {
    // The ASSERTs here end only make_zip, not the calling test, which then goes on with whatever
    // file was written; the fatal failure is still recorded.
    std::unique_ptr<archive, TArchiveWriteFree> a(archive_write_new());
    ASSERT_EQ(archive_write_set_format_zip(a.get()), ARCHIVE_OK);
    if (passphrase != nullptr) {
        // The options are set before the archive is opened, so the encryption applies to every
        // member written after it.
        ASSERT_EQ(archive_write_set_options(a.get(), "zip:encryption=zipcrypt"), ARCHIVE_OK)
            << archive_error_string(a.get());
        ASSERT_EQ(archive_write_set_passphrase(a.get(), passphrase), ARCHIVE_OK);
    }
    ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
    for (const TMember& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        // Every member gets mode 0644, whatever its type.
        archive_entry_set_perm(e, 0644);
        if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
        // The declared size must match the bytes written next; for a symbolic link it is zero.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        EXPECT_EQ(archive_write_header(a.get(), e), ARCHIVE_OK) << archive_error_string(a.get());
        // Members with no data, such as links, get no write call at all.
        if (!m.data.empty()) {
            EXPECT_EQ(archive_write_data(a.get(), m.data.data(), m.data.size()),
                      static_cast<la_ssize_t>(m.data.size()));
        }
        archive_entry_free(e);
    }
    // Close writes the central directory; without this check a broken archive could pass as made.
    ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK) << archive_error_string(a.get());
}

// Stores v little-endian in four bytes at `at`, which must already exist in `bytes`: for v = 1000
// (0x3E8) they are E8 03 00 00.
void put32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// The archive of one member whose headers claim `claimed` bytes, however
// many it really holds: the uncompressed size in the local header (offset 22
// after "PK\3\4") and in the central directory (offset 24 after "PK\1\2").
void make_lying_zip(const std::string& path, const TMember& m, std::uint32_t claimed) {
    // Only the uncompressed-size fields change, so the compressed size and CRC stay true and the
    // real data, for example 20 MiB of zeros, is far larger than the claim.
    make_zip(path, {m});
    std::string bytes = read_file(path);
    const std::size_t local = bytes.find(std::string("PK\x03\x04", 4));
    // rfind, because in a one-member archive the last central signature is the member's record,
    // whereas a search from the front could hit the same bytes inside compressed data.
    const std::size_t central = bytes.rfind(std::string("PK\x01\x02", 4));
    // The local header must sit at the very start, or the patched offset would fall elsewhere.
    ASSERT_EQ(local, 0u);
    ASSERT_NE(central, std::string::npos);
    put32(bytes, local + 22, claimed);
    put32(bytes, central + 24, claimed);
    write_file(path, bytes);
}

// ---- names -------------------------------------------------------------------

TEST(ArchiveNames, TheArchiveNameReplacesTheExtensionsFirstLetterByZ) {
    struct TCase {
        const char* file;
        const char* zip;
    };
    const TCase cases[] = {
        {"MYNET.352", "MYNET.Z52"},
        {"MYNET.LST", "MYNET.ZST"},
        {"/srv/nl.out/NODEDIFF.A22", "/srv/nl.out/NODEDIFF.Z22"},
        {"mynet.lst", "mynet.Zst"},
        {"MYNET.X", "MYNET.Z"},
        {"/srv/nl.out/MYNET", "/srv/nl.out/MYNET.zip"},  // no extension
        {"MYNET.", "MYNET.zip"},
        {"MYNET.ZIP", "MYNET.ZIP.zip"},  // never the file's own name
        {"MYNET.z52", "MYNET.z52.zip"},
    };
    // Z replaces the extension's first letter, digits kept, in upper case even for "mynet.lst";
    // ".zip" is appended when there is no extension or an empty one, or when the result would
    // equal the file's name ignoring case, as "MYNET.z52" would give "MYNET.Z52".
    for (const TCase& c : cases) EXPECT_EQ(zip_name(c.file), c.zip) << c.file;
}

TEST(ArchiveNames, ZippedUpdatesAreFoundInAnyCase) {
    struct TCase {
        const char* what;
        std::vector<const char*> files;  // in the inbound; a trailing "/" makes a directory
        const char* found;               // for NET123.UPD
    };
    // The Z name wins over the ".zip" form, case never matters, directories are skipped and only
    // the whole name matches, so NET124 and NET12 are not taken.
    const TCase cases[] = {
        {"Z name", {"NET123.ZPD"}, "NET123.ZPD"},
        {"Z name, other case", {"net123.zpd"}, "net123.zpd"},
        {".zip appended", {"NET123.UPD.zip"}, "NET123.UPD.zip"},
        {".zip appended, other case", {"net123.upd.ZIP"}, "net123.upd.ZIP"},
        {"both: the Z name first", {"NET123.UPD.ZIP", "NET123.ZPD"}, "NET123.ZPD"},
        {"a directory is no archive", {"NET123.ZPD/", "net123.upd.zip"}, "net123.upd.zip"},
        {"only the plain update", {"NET123.UPD"}, ""},
        {"another part's archive", {"NET124.ZPD", "NET12.ZPD"}, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const char* f : c.files) {
            const std::string name(f);
            // A trailing slash makes a directory, to check that a directory bearing an archive's
            // name is passed over.
            if (name.back() == '/') {
                ASSERT_EQ(::mkdir(dir.file(name.substr(0, name.size() - 1)).c_str(), 0755), 0);
            } else {
                // Only names matter for the lookup, so two bytes stand in as content.
                write_file(dir.file(name), "PK");
            }
        }
        // An empty expectation means no archive is found.
        const std::string want = *c.found ? dir.file(c.found) : "";
        EXPECT_EQ(find_zipped_update(dir.path() + "/", "NET123.UPD"), want);
    }
}

// ---- writing -----------------------------------------------------------------

TEST(ArchiveWrite, UnzipAndBsdtarReadOurArchiveBackByteForByte) {
    TempDir dir;
    const std::string segment = dir.file("MYNET.352");
    const std::string text = sample_text(3000);
    write_file(segment, text);
    const long mtime = 1787306400;  // 2026-08-21 10:00:00 UTC
    const timeval times[2] = {{mtime, 0}, {mtime, 0}};
    // Both access and modification times are set, so bsdtar's extracted copy can show the archive
    // kept the modification time.
    ASSERT_EQ(::utimes(segment.c_str(), times), 0);
    // An older archive sits under the target name, so the write has to replace it.
    write_file(dir.file("MYNET.Z52"), "last week's archive");

    const TZipResult r = write_zip(segment, dir.file("MYNET.Z52"));
    ASSERT_TRUE(r.ok) << r.error;
    const std::string zip = read_file(dir.file("MYNET.Z52"));
    // 3000 similar lines must pack to under a third of their size.
    EXPECT_LT(zip.size(), text.size() / 3) << "compressed";
    // The file ends with the end-of-directory record ("PK\5\6", no comment):
    // no padding after it.
    ASSERT_GE(zip.size(), 22u);
    // The end record is 22 bytes long; its last two bytes are the comment length, zero here.
    EXPECT_EQ(zip.substr(zip.size() - 22, 4), std::string("PK\x05\x06", 4));
    EXPECT_EQ(zip.substr(zip.size() - 2), std::string(2, '\0'));
    // Whatever the write uses on the way, only the segment and the archive may remain.
    EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"MYNET.352", "MYNET.Z52"}))
        << "no temporary left";

    const testing::RunResult test =
        testing::run_program(find_program("unzip"), {"-t", "MYNET.Z52"}, dir.path());
    EXPECT_EQ(test.exit_code, 0) << test.out;
    EXPECT_NE(test.out.find("testing: MYNET.352"), std::string::npos) << test.out;
    EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;
    const testing::RunResult names =
        testing::run_program(find_program("unzip"), {"-Z1", "MYNET.Z52"}, dir.path());
    EXPECT_EQ(names.out, "MYNET.352\n") << "one member, under its own name";

    ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
    const testing::RunResult x =
        testing::run_program(find_program("bsdtar"), {"-xf", "../MYNET.Z52"}, dir.file("out"));
    ASSERT_EQ(x.exit_code, 0) << x.out;
    EXPECT_EQ(tree(dir.file("out")), std::set<std::string>{"MYNET.352"});
    EXPECT_TRUE(read_file(dir.file("out/MYNET.352")) == text) << "bsdtar gives the file back";
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("out/MYNET.352").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, mtime);

    TPrivateDir priv;
    ASSERT_TRUE(ok(priv.create(dir.path())));
    // Our own reader, asked in lower case, gets the member back, so it matches names whatever
    // their case.
    const TUnzipResult back = extract_member(dir.file("MYNET.Z52"), "mynet.352", priv);
    ASSERT_TRUE(back.ok) << back.reason;
    EXPECT_TRUE(read_file(back.path) == text);
}

TEST(ArchiveWrite, FailuresLeaveTheOldArchive) {
    TempDir dir;
    write_file(dir.file("MYNET.Z52"), "last week's archive");
    ASSERT_EQ(::mkdir(dir.file("MYNET.352").c_str(), 0755), 0);
    write_file(dir.file("MYNET.353"), "x\r\n");
    struct TCase {
        const char* what;
        std::string file, zip;
    };
    // Two cases target the existing archive and one an output directory that does not exist; none
    // may touch the old archive or leave a partial file.
    const TCase cases[] = {
        {"missing file", dir.file("MYNET.351"), dir.file("MYNET.Z52")},
        {"a directory", dir.file("MYNET.352"), dir.file("MYNET.Z52")},
        {"no such output directory", dir.file("MYNET.353"), dir.file("none/MYNET.Z53")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TZipResult r = write_zip(c.file, c.zip);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
    }
    EXPECT_EQ(read_file(dir.file("MYNET.Z52")), "last week's archive");
    // The directory holding "MYNET.352" stays as it was, and no temporary remains.
    EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"MYNET.352", "MYNET.353", "MYNET.Z52"}));
}

// ---- reading -----------------------------------------------------------------

TEST(ArchiveRead, TheWantedMemberIsTakenWhateverItsCase) {
    TempDir dir;
    const std::string update = sample_text(40);
    make_zip(dir.file("NET123.ZPD"),
             {{"README.TXT", "read me\r\n"}, {"net123.upd", update}, {"NET124.UPD", "other"}});
    TPrivateDir priv;
    ASSERT_TRUE(ok(priv.create(dir.path())));
    const TUnzipResult r = extract_member(dir.file("NET123.ZPD"), "NET123.UPD", priv);
    ASSERT_TRUE(r.ok) << r.reason;
    // The extracted file takes the name asked for, not the stored one.
    EXPECT_EQ(r.path, priv.path() + "/NET123.UPD");
    EXPECT_TRUE(read_file(r.path) == update);
    EXPECT_EQ(tree(priv.path()), std::set<std::string>{"NET123.UPD"});
    struct stat st {};
    ASSERT_EQ(::stat(priv.path().c_str(), &st), 0);
    // Only the owner may enter the private directory.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "private";
    const std::string priv_path = priv.path();
    // remove takes the directory and its extracted file with it, leaving the inbound as it was.
    priv.remove();
    EXPECT_FALSE(testing::exists(priv_path));
    EXPECT_EQ(tree(dir.path()), std::set<std::string>{"NET123.ZPD"});
}

TEST(ArchiveRead, AnArchiveBsdtarMadeGivesItsMember) {
    TempDir dir;
    const std::string update = sample_text(500);
    write_file(dir.file("net123.upd"), update);
    const testing::RunResult made = testing::run_program(
        find_program("bsdtar"), {"-a", "-cf", "NET123.UPD.zip", "net123.upd"}, dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.out;
    // The lookup must find the ".zip" form, whose member inside is in lower case.
    ASSERT_EQ(find_zipped_update(dir.path() + "/", "NET123.UPD"), dir.file("NET123.UPD.zip"));
    TPrivateDir priv;
    ASSERT_TRUE(ok(priv.create(dir.path())));
    const TUnzipResult r = extract_member(dir.file("NET123.UPD.zip"), "NET123.UPD", priv);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_TRUE(read_file(r.path) == update);
}

TEST(ArchiveRead, HostileAndDamagedArchivesAreRefusedWithNothingWritten) {
    const std::string update = sample_text(20);
    const std::string big(16 * k_mb + 1, '\0');
    const std::string huge(20 * k_mb, '\0');
    std::vector<TMember> many;
    // 100 filler members plus the update make 101, one over the limit.
    for (int i = 0; i < 100; ++i) many.push_back({"PART" + std::to_string(i) + ".TXT", "x"});
    many.push_back({"NET123.UPD", update});
    struct TCase {
        const char* what;
        std::function<void(const std::string&)> make;  // writes the archive
        const char* reason;                            // a part of the reason
    };
    const TCase cases[] = {
        {"larger than 16 MB by its header",
         [&](const std::string& p) {
             make_zip(p, {{"NET123.UPD", big}});
         },
         "larger than 16 MB"},
        {"a header that hides the size",
         [&](const std::string& p) {
             // The header claims 1000 bytes for 20 MiB of data, so the limit has to be kept while
             // unpacking, not just read from the header.
             make_lying_zip(p, {"NET123.UPD", huge}, 1000);
         },
         "unpacks to more than 16 MB"},
        {"another member too large",
         [&](const std::string& p) {
             // The size limit applies to every member, not only the one wanted.
             make_zip(p, {{"NET123.UPD", update}, {"BIG.BIN", big}});
         },
         "larger than 16 MB"},
        {"101 members", [&](const std::string& p) { make_zip(p, many); }, "more than 100 members"},
        {"a member in a directory",
         [&](const std::string& p) {
             make_zip(p, {{"NET123.UPD", update}, {"sub/NET123.UPD", update}});
         },
         "holds a path"},
        {"a member above the directory",
         [&](const std::string& p) {
             make_zip(p, {{"NET123.UPD", update}, {"../NET123.UPD", update}});
         },
         "holds a path"},
        {"an absolute member",
         [&](const std::string& p) {
             make_zip(p, {{"/tmp/NET123.UPD", update}});
         },
         "holds a path"},
        {"a DOS path",
         [&](const std::string& p) {
             make_zip(p, {{"..\\NET123.UPD", update}});
         },
         "holds a path"},
        {"a drive",
         [&](const std::string& p) {
             make_zip(p, {{"C:NET123.UPD", update}});
         },
         "holds a path"},
        {"dots alone",
         [&](const std::string& p) {
             make_zip(p, {{"..", update}, {"NET123.UPD", update}});
         },
         "holds a path"},
        {"an encrypted member",
         [&](const std::string& p) {
             // Encrypted members are refused rather than decrypted.
             make_zip(p, {{"NET123.UPD", update}}, "secret");
         },
         "encrypted"},
        {"a symbolic link",
         [&](const std::string& p) {
             // A link pointing outside must be refused before anything is written.
             make_zip(p, {{"NET123.UPD", "", AE_IFLNK, "/etc/passwd"}});
         },
         "no regular file"},
        {"the member twice",
         [&](const std::string& p) {
             // Names equal ignoring case are refused rather than one of them being picked.
             make_zip(p, {{"NET123.UPD", update}, {"net123.upd", update}});
         },
         "two members"},
        {"no such member",
         [&](const std::string& p) {
             make_zip(p, {{"NET124.UPD", update}});
         },
         "no member named"},
        {"cut short",
         [&](const std::string& p) {
             make_zip(p, {{"NET123.UPD", update}});
             const std::string bytes = read_file(p);
             // Cutting the file in half loses the central directory and end record.
             write_file(p, bytes.substr(0, bytes.size() / 2));
         },
         "damaged"},
        {"data changed",
         [&](const std::string& p) {
             make_zip(p, {{"NET123.UPD", update}});
             std::string bytes = read_file(p);
             // Flipping bytes 60 to 89 lands past the fixed local header and the ten-letter name,
             // so the damage must be caught while reading the member.
             for (std::size_t i = 60; i < 90; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x55);
             write_file(p, bytes);
         },
         "damaged"},
        {"no archive at all", [&](const std::string& p) { write_file(p, update); }, "damaged"},
        {"an empty file", [&](const std::string& p) { write_file(p, ""); }, "damaged"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Separate input and parent directories let a stray write beside either one show up in the
        // snapshot.
        ASSERT_EQ(::mkdir(dir.file("in").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir.file("tmp").c_str(), 0755), 0);
        const std::string zip = dir.file("in/NET123.ZPD");
        c.make(zip);
        // The snapshot is taken after the archive exists but before the private directory does, so
        // removing that directory must restore it exactly.
        const std::set<std::string> before = tree(dir.path());
        TPrivateDir priv;
        ASSERT_TRUE(ok(priv.create(dir.file("tmp"))));
        const TUnzipResult r = extract_member(zip, "NET123.UPD", priv);
        EXPECT_FALSE(r.ok);
        // Each case only needs its phrase to appear somewhere in the reason.
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        EXPECT_TRUE(tree(priv.path()).empty()) << "nothing left in the private directory";
        priv.remove();
        EXPECT_EQ(tree(dir.path()), before) << "nothing written anywhere else";
    }
}

TEST(ArchiveRead, ThePrivateDirectoryGoesWithItsObject) {
    TempDir dir;
    make_zip(dir.file("NET123.ZPD"), {{"NET123.UPD", "x\r\n"}});
    std::string path, moved_path;
    {
        // The scope ends the object, and its destructor must remove the directory.
        TPrivateDir priv;
        ASSERT_TRUE(ok(priv.create(dir.path())));
        path = priv.path();
        // The directory is made directly under the given parent, with the "quilt-" prefix.
        EXPECT_EQ(path.rfind(dir.path() + "/quilt-", 0), 0u) << path;
        const TUnzipResult r = extract_member(dir.file("NET123.ZPD"), "NET123.UPD", priv);
        ASSERT_TRUE(r.ok) << r.reason;
        EXPECT_TRUE(testing::exists(r.path));
    }
    EXPECT_FALSE(testing::exists(path));
    {
        // The update filed elsewhere: the directory still goes.
        TPrivateDir priv;
        ASSERT_TRUE(ok(priv.create(dir.path())));
        path = priv.path();
        const TUnzipResult r = extract_member(dir.file("NET123.ZPD"), "NET123.UPD", priv);
        ASSERT_TRUE(r.ok) << r.reason;
        // Even with its file moved out, the directory is still removed when the object goes.
        ASSERT_EQ(std::rename(r.path.c_str(), dir.file("FILED.UPD").c_str()), 0);
    }
    EXPECT_FALSE(testing::exists(path));
    EXPECT_EQ(read_file(dir.file("FILED.UPD")), "x\r\n");
    TPrivateDir unmade;
    // An object never created gives no directory to extract into, so extraction fails.
    EXPECT_FALSE(extract_member(dir.file("NET123.ZPD"), "NET123.UPD", unmade).ok);
    TPrivateDir priv;
    ASSERT_TRUE(ok(priv.create(dir.path())));
    // A wanted name holding a path is refused, even though the archive itself is sound.
    EXPECT_FALSE(extract_member(dir.file("NET123.ZPD"), "../NET123.UPD", priv).ok);
    // Creation under a parent that does not exist fails.
    EXPECT_FALSE(ok(priv.create(dir.file("missing"))));
}

}  // namespace
}  // namespace quilt
