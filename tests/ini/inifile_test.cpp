// The configuration store: loading, the normalised write-back, lookups and
// the cursor.
#include "ini/inifile2.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One node of the store, flattened: a section ("[" kind) or an entry.
struct Node {
    std::string kind;  // "sec" or "opt"
    std::string name, value, comment;
    bool operator==(const Node&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Node& n) {
    return os << n.kind << " name=<" << n.name << "> value=<" << n.value << "> comment=<"
              << n.comment << ">";
}

std::vector<Node> flatten(const TIniFile& ini) {
    std::vector<Node> nodes;
    for (const TIniSection* s = ini.first_section(); s; s = s->NEXTSEC.get()) {
        nodes.push_back({"sec", s->NAME.str(), "", ""});
        for (const TIniOption* o = s->OPTIONS.get(); o; o = o->NEXTOPT.get()) {
            nodes.push_back({"opt", o->NAME.str(), o->VALUE.str(), o->COMMENT.str()});
        }
    }
    return nodes;
}

TEST(IniLoad, LinesLoadAndWriteBack) {
    const struct {
        const char* line;     // as in the file
        Node loaded;          // the node it makes
        const char* written;  // as written back
    } cases[] = {
        {"[general]", {"sec", "GENERAL", "", ""}, "[GENERAL]"},
        {"Log = C:\\LOG\\SEG.LOG ; main log", {"opt", "Log", "C:\\LOG\\SEG.LOG", "main log"},
         "Log=C:\\LOG\\SEG.LOG  ;main log"},
        {";--- segments ---", {"opt", ";", "", "--- segments ---"}, ";--- segments ---"},
        {"[MyNet", {"sec", "MYNET", "", ""}, "[MYNET]"},
        // Without a comment the trailing blanks of the value stay.
        {"Key=Value   ", {"opt", "Key", "Value   ", ""}, "Key=Value   "},
        {"Key=Value   ;x", {"opt", "Key", "Value", "x"}, "Key=Value  ;x"},
        {"text ; note", {"opt", "", "text", "note"}, "=text  ;note"},
        // First ";" before the first "=": the "=" belongs to the comment.
        {"a;b=c", {"opt", "", "a", "b=c"}, "=a  ;b=c"},
        {" ;x = 1", {"opt", "", "", "x = 1"}, "=  ;x = 1"},
        // Header: text after "]" ignored, inner blanks kept.
        {"[Net 2]junk", {"sec", "NET 2", "", ""}, "[NET 2]"},
        // Leading blanks and case of a key stay; blanks before "=" go.
        {"  MixedKey \t= v=w", {"opt", "  MixedKey", "v=w", ""}, "  MixedKey=v=w"},
        {";", {"opt", ";", "", ""}, ";"},
        {"Empty=", {"opt", "Empty", "", ""}, "Empty="},
        {"Semi=v;", {"opt", "Semi", "v", ""}, "Semi=v"},
    };
    TempDir dir;
    std::string file, want_written;
    std::vector<Node> want_nodes;
    for (const auto& c : cases) {
        file += std::string(c.line) + "\r\n";
        want_written += std::string(c.written) + "\r\n";
        want_nodes.push_back(c.loaded);
    }
    write_file(dir.file("quilt.cfg"), file);
    TIniFile ini;
    ini.INIT(dir.file("quilt.cfg"));
    EXPECT_EQ(flatten(ini), want_nodes);
    EXPECT_EQ(ini.READENTRY("General", "LOG"), "C:\\LOG\\SEG.LOG");
    ini.DONE();
    EXPECT_EQ(read_file(dir.file("quilt.cfg")), want_written);

    // A second run loads the same nodes and leaves the file as it is.
    TIniFile again;
    again.INIT(dir.file("quilt.cfg"));
    EXPECT_EQ(flatten(again), want_nodes);
    again.DONE();
    EXPECT_EQ(read_file(dir.file("quilt.cfg")), want_written);
}

TEST(IniLoad, NamelessSectionDroppedAndCutLines) {
    TempDir dir;
    const std::string long_value(253, 'v');
    write_file(dir.file("q.cfg"),
               "top=1\n"                         // before any header, LF line end
               ";note\r"                         // CR line end
               "\r\n"                            // blank line: dropped
               "plain words here\r\n"            // neither "=" nor ";": dropped
               "[ABCDEFGHIJKLMNOPQRSTUVWXYZ]\n"  // cut to 20 letters
               "k=" + long_value + "q=9\n"       // cut at 255; "q=9" is skipped
               "after=2\n\x1A"                   // end-of-file byte
               "ghost=3\r\n");                   // after it: never read
    TIniFile ini;
    ini.INIT(dir.file("q.cfg"));
    EXPECT_EQ(ini.READENTRY("", "TOP"), "1");
    EXPECT_EQ(ini.GETSECNUM(""), 1);
    EXPECT_EQ(ini.GETSECNUM("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 0);  // not found under the long name
    EXPECT_EQ(ini.GETSECNUM("abcdefghijklmnopqrst"), 2);
    EXPECT_EQ(ini.READENTRY("ABCDEFGHIJKLMNOPQRST", "k"), long_value);
    EXPECT_EQ(ini.READENTRY("ABCDEFGHIJKLMNOPQRST", "q"), "");
    EXPECT_EQ(ini.READENTRY("ABCDEFGHIJKLMNOPQRST", "ghost"), "");
    ini.DONE();
    EXPECT_EQ(read_file(dir.file("q.cfg")),
              "top=1\r\n"
              ";note\r\n"
              "[ABCDEFGHIJKLMNOPQRST]\r\n"
              "k=" + long_value + "\r\n"
              "after=2\r\n");
}

TEST(IniWrite, LongLinesCommentPosAndInnerNamelessSection) {
    TempDir dir;
    write_file(dir.file("q.cfg"), "[A]\r\nx=1\r\n[]\r\ny=2\r\n");
    TIniFile ini;
    ini.INIT(dir.file("q.cfg"));
    // A nameless section below another keeps its "[]" so that y stays apart.
    EXPECT_EQ(ini.render(), "[A]\r\nx=1\r\n[]\r\ny=2\r\n");
    ini.WRITEENTRY("A", "long", std::string(250, 'L'), "tail");
    ini.COMMENTPOS = 8;
    ini.WRITEENTRY("A", "c", "v", "note");
    EXPECT_EQ(ini.render(), "[A]\r\nx=1\r\n"
                            "long=" + std::string(250, 'L') + "\r\n"  // cut at 255
                            "c=v       ;note\r\n"                    // padded to 8, then "  ;"
                            "[]\r\ny=2\r\n");
}

// A field longer than it holds is cut first and trimmed after, a comment is
// written only as far as the line has room, and a nameless section without
// entries is left out, so that the first write-back is already what every
// later run writes. The first two cases are inputs the fuzzer found.
TEST(IniWrite, FirstWriteBackIsFinal) {
    const std::string v240(240, 'v'), v251(251, 'v'), c99(99, 'c');
    const struct {
        const char* what;
        std::string file;     // as found
        std::string written;  // the first write-back, and every later one
    } cases[] = {
        {"key of 21 characters, the 20th a blank",
         "[Seg]\r\nAbcdefghijklmnopqrs x=1\r\n", "[SEG]\r\nAbcdefghijklmnopqrs=1\r\n"},
        {"fuzzer's key: bytes 0, a tab as 20th character",
         std::string("\0\0`XYZ[ge0`\x99\x13\xff$0`\0\0\t\xff=", 22),
         std::string("\0\0`XYZ[ge0`\x99\x13\xff$0`\0\0=\r\n", 22)},
        {"bare \"[\" lines, empty", "[\n[\n[", ""},
        {"bare \"[\" lines before a section", "[\n[\n[[Seg]\r\nk=1\r\n", "[[SEG]\r\nk=1\r\n"},
        {"empty \"[]\" on top of a nameless section with entries", "[]\r\n[]\r\nx=1\r\n", "x=1\r\n"},
        {"nameless section below entries keeps its \"[]\"", "a=1\r\n[\r\nb=2\r\n",
         "a=1\r\n[]\r\nb=2\r\n"},
        {"comment of 101 characters, the 100th a blank", "k=v ;" + c99 + " x\r\n",
         "k=v  ;" + c99 + "\r\n"},
        // The line is cut at 255 on loading, and "  ;" takes one more than ";".
        {"comment with no room left", "k=" + v251 + ";c\r\n", "k=" + v251 + "\r\n"},
        {"comment with room for part of it, cut at a blank",
         "k=" + v240 + ";abcdefgh  xyz\r\n", "k=" + v240 + "  ;abcdefgh\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.file("q.cfg"), c.file);
        TIniFile first;
        first.INIT(dir.file("q.cfg"));
        first.DONE();
        EXPECT_EQ(read_file(dir.file("q.cfg")), c.written);
        TIniFile second;
        second.INIT(dir.file("q.cfg"));
        second.DONE();
        EXPECT_EQ(read_file(dir.file("q.cfg")), c.written);
    }
}

TEST(IniCursor, SearchAndStep) {
    TempDir dir;
    write_file(dir.file("q.cfg"),
               "[ONE]\r\n;lead\r\na=1\r\n;mid\r\nb=2\r\n;t1\r\n;t2\r\n"
               "[NOTES]\r\n;only\r\n;comments\r\n"
               "[LAST]\r\nz=26\r\ny=25\r\n");
    TIniFile ini;
    ini.INIT(dir.file("q.cfg"));
    EXPECT_EQ(ini.GETSECNUM("one"), 2);
    EXPECT_EQ(ini.GETSECNUM("notes"), 0);  // comment lines do not count
    EXPECT_EQ(ini.GETSECNUM("none"), 0);

    ini.SETSECTION("One");  // skips the leading comment line
    EXPECT_EQ(ini.RESECENNAME(), "a");
    EXPECT_EQ(ini.RESECENVALUE(), "1");
    EXPECT_TRUE(ini.SETNEXTOPT());  // over ";mid"
    EXPECT_EQ(ini.RESECENNAME(), "b");
    // Only comment lines follow: false, cursor on the last of them.
    EXPECT_FALSE(ini.SETNEXTOPT());
    EXPECT_EQ(ini.RESECENNAME(), ";");
    EXPECT_FALSE(ini.SETNEXTOPT());  // on the last entry: stays
    EXPECT_EQ(ini.RESECENNAME(), ";");

    ini.SETSECTION("LAST");
    EXPECT_TRUE(ini.SETNEXTOPT());
    EXPECT_EQ(ini.RESECENNAME(), "y");
    EXPECT_FALSE(ini.SETNEXTOPT());  // last entry, not a comment: still false
    EXPECT_EQ(ini.RESECENVALUE(), "25");

    // A missing key leaves the cursor on the section's last entry.
    EXPECT_EQ(ini.READENTRY("one", "nokey"), "");
    EXPECT_EQ(ini.RESECENNAME(), ";");
    EXPECT_EQ(ini.READENTRY("one", "A"), "1");
    // GETSECNUM moves the section but not the entry.
    EXPECT_EQ(ini.GETSECNUM("last"), 2);
    EXPECT_EQ(ini.RESECENNAME(), "a");
    // A missing section: the entry stays as well.
    EXPECT_EQ(ini.READENTRY("missing", "a"), "");
    EXPECT_EQ(ini.RESECENNAME(), "a");
}

TEST(IniCursor, SetSectionAndWriteEntry) {
    TempDir dir;
    write_file(dir.file("q.cfg"), "[S]\r\nk=old  ;keep\r\n");
    TIniFile ini;
    ini.INIT(dir.file("q.cfg"));
    ini.WRITEENTRY("s", "K", "new", "");  // empty comment keeps the old one
    EXPECT_EQ(ini.RESECENVALUE(), "new");
    ini.WRITEENTRY("S", "other", "2", "c2");  // appended to the section
    EXPECT_EQ(ini.RESECENNAME(), "other");
    ini.WRITEENTRY("S", "k", "newer", "changed");
    ini.WRITEENTRY("fresh", "key", "v", "");  // a new section at the end
    EXPECT_EQ(ini.RESECENNAME(), "key");
    EXPECT_EQ(ini.READENTRY("FRESH", "key"), "v");

    ini.SETSECTION("made");  // created with one comment line and nothing else
    EXPECT_EQ(ini.RESECENNAME(), ";");
    EXPECT_FALSE(ini.SETNEXTOPT());
    EXPECT_EQ(ini.GETSECNUM("MADE"), 0);
    ini.DONE();
    EXPECT_EQ(read_file(dir.file("q.cfg")),
              "[S]\r\nk=newer  ;changed\r\nother=2  ;c2\r\n"
              "[FRESH]\r\nkey=v\r\n"
              "[MADE]\r\n;\r\n");

    // An empty store gets its first section from WRITEENTRY.
    TIniFile empty;
    empty.INIT(dir.file("none.cfg"));
    EXPECT_EQ(empty.READENTRY("X", "y"), "");
    empty.WRITEENTRY("x", "y", "z", "");
    EXPECT_EQ(empty.render(), "[X]\r\ny=z\r\n");
}

TEST(IniWrite, NothingWrittenForEmptyStore) {
    TempDir dir;
    TIniFile missing;
    missing.INIT(dir.file("quilt.cfg"));
    EXPECT_EQ(missing.GETSECNUM("GENERAL"), 0);
    missing.DONE();
    EXPECT_FALSE(exists(dir.file("quilt.cfg")));

    // A file without a usable line stays exactly as it was.
    write_file(dir.file("junk.cfg"), "\r\nno separators here\r\n\r\n");
    TIniFile junk;
    junk.INIT(dir.file("junk.cfg"));
    junk.DONE();
    EXPECT_EQ(read_file(dir.file("junk.cfg")), "\r\nno separators here\r\n\r\n");
}

TEST(IniWrite, KeepsPermissionsAndLongPaths) {
    TempDir dir;
    // A directory path longer than the 128 characters FILENAME shows.
    std::string deep = dir.path();
    while (deep.size() < 160) {
        deep += "/" + std::string(30, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    const std::string cfg = deep + "/quilt.cfg";
    write_file(cfg, "[g]\nA=1\n");
    ASSERT_EQ(chmod(cfg.c_str(), 0600), 0);
    TIniFile ini;
    ini.INIT(cfg);
    EXPECT_EQ(ini.FILENAME.size(), 128u);
    EXPECT_EQ(ini.READENTRY("G", "a"), "1");
    ini.DONE();
    EXPECT_EQ(read_file(cfg), "[G]\r\nA=1\r\n");
    struct stat st{};
    ASSERT_EQ(stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace quilt
