// The configuration store: loading, line numbers, lines of no recognised
// form, the write-back that keeps the file as it was, lookups and the cursor.
#include "ini/inifile2.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One node of the store, flattened: a section or an entry.
struct Node {
    std::string kind;  // "sec" or "opt"
    std::string name, value, comment;
    std::uint32_t line = 0;
    bool operator==(const Node&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Node& n) {
    return os << n.kind << " name=<" << n.name << "> value=<" << n.value << "> comment=<"
              << n.comment << "> line " << n.line;
}

std::vector<Node> flatten(const TIniFile& ini, bool with_lines = true) {
    std::vector<Node> nodes;
    for (const TIniSection* s = ini.first_section(); s; s = s->NEXTSEC.get()) {
        nodes.push_back({"sec", s->NAME.str(), "", "", with_lines ? s->LINE : 0});
        for (const TIniOption* o = s->OPTIONS.get(); o; o = o->NEXTOPT.get()) {
            nodes.push_back(
                {"opt", o->NAME.str(), o->VALUE.str(), o->COMMENT.str(), with_lines ? o->LINE : 0});
        }
    }
    return nodes;
}

using Stray = std::pair<std::uint32_t, std::string>;  // line, section

std::vector<Stray> strays(const TIniFile& ini) {
    std::vector<Stray> out;
    for (const auto& u : ini.unrecognised_lines()) out.emplace_back(u.line, u.section);
    return out;
}

// The lines joined, each followed by `end`.
std::string joined(const std::vector<std::string>& lines, std::string_view end) {
    std::string out;
    for (const auto& l : lines) out += l + std::string(end);
    return out;
}

struct stat stat_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(IniLoad, LinesLoadAsEntries) {
    const struct {
        const char* line;  // as in the file
        Node loaded;       // the node it makes (its line number added below)
    } cases[] = {
        {"[general]", {"sec", "GENERAL", "", ""}},
        {"Log = C:\\LOG\\SEG.LOG ; main log", {"opt", "Log", "C:\\LOG\\SEG.LOG", "main log"}},
        {";--- segments ---", {"opt", ";", "", "--- segments ---"}},
        {"[MyNet", {"sec", "MYNET", "", ""}},
        // Without a comment the trailing blanks of the value stay.
        {"Key=Value   ", {"opt", "Key", "Value   ", ""}},
        {"Key=Value   ;x", {"opt", "Key", "Value", "x"}},
        {"text ; note", {"opt", "", "text", "note"}},
        // First ";" before the first "=": the "=" belongs to the comment.
        {"a;b=c", {"opt", "", "a", "b=c"}},
        {" ;x = 1", {"opt", "", "", "x = 1"}},
        // Header: text after "]" ignored, inner blanks kept.
        {"[Net 2]junk", {"sec", "NET 2", "", ""}},
        // Leading blanks and case of a key stay; blanks before "=" go.
        {"  MixedKey \t= v=w", {"opt", "  MixedKey", "v=w", ""}},
        {";", {"opt", ";", "", ""}},
        {"Empty=", {"opt", "Empty", "", ""}},
        {"Semi=v;", {"opt", "Semi", "v", ""}},
    };
    TempDir dir;
    std::string file;
    std::vector<Node> want_nodes;
    std::uint32_t line = 0;
    for (const auto& c : cases) {
        file += std::string(c.line) + "\r\n";
        Node n = c.loaded;
        n.line = ++line;
        want_nodes.push_back(n);
    }
    write_file(dir.file("quilt.cfg"), file);
    TIniFile ini;
    ini.INIT(dir.file("quilt.cfg"));
    EXPECT_EQ(flatten(ini), want_nodes);
    EXPECT_EQ(ini.READENTRY("General", "LOG"), "C:\\LOG\\SEG.LOG");
    EXPECT_TRUE(ini.unrecognised_lines().empty());
    EXPECT_FALSE(ini.changed());
    ini.DONE();
    EXPECT_EQ(read_file(dir.file("quilt.cfg")), file);
}

// The same file in each line-end style: sections, entries and lines of no
// recognised form carry the number of their line, blank and comment lines
// counted, and nothing after the 0x1A end byte is read.
TEST(IniLoad, LineNumbersInEveryLineEndStyle) {
    const std::vector<std::string> lines = {
        "",                    // 1 blank
        ";top comment",        // 2 comment, nameless section
        "first=1",             // 3
        " \t ",                // 4 blanks only: a blank line
        "[Alpha]",             // 5
        "stray",               // 6 no recognised form
        "a = 1 ; c",           // 7
        "",                    // 8
        "; note",              // 9
        "[beta]",              // 10
        "b=2",                 // 11
        "Updates /var/spool",  // 12 no recognised form
        "",                    // 13
    };
    const std::vector<Node> want = {
        {"sec", "", "", "", 0},       {"opt", ";", "", "top comment", 2},
        {"opt", "first", "1", "", 3}, {"sec", "ALPHA", "", "", 5},
        {"opt", "a", "1", "c", 7},    {"opt", ";", "", " note", 9},
        {"sec", "BETA", "", "", 10},  {"opt", "b", "2", "", 11},
    };
    const std::vector<Stray> want_strays = {{6, "ALPHA"}, {12, "BETA"}};
    for (const char* end : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(end)));
        TempDir dir;
        write_file(dir.file("q.cfg"), joined(lines, end) + "\x1A" + "ghost=3" + end + "lost" + end);
        TIniFile ini;
        ini.INIT(dir.file("q.cfg"));
        EXPECT_EQ(flatten(ini), want);
        EXPECT_EQ(strays(ini), want_strays);
        EXPECT_EQ(ini.READENTRY("BETA", "ghost"), "");
    }
}

TEST(IniLoad, UnrecognisedLines) {
    const std::string long_word(300, 'w');
    const struct {
        const char* what;
        std::string file;
        std::vector<Stray> want;
    } cases[] = {
        {"before any header, between and after entries",
         "word\nk=1\nUpdates /var/spool\n[S]\nx=1\nsecond stray\n",
         {{1, ""}, {3, ""}, {6, "S"}}},
        {"LF CR ends two lines, the second empty", "k=1\n\rodd\n\r[T]\n\rtail", {{3, ""}, {7, "T"}}},
        {"last line without a line end", "[S]\r\nk=1\r\nlast", {{3, "S"}}},
        {"\"=\" beyond the 255 characters looked at", "[S]\n" + long_word + "=1\n", {{2, "S"}}},
        {"headers, comments and blank lines are no strays", "[\n[]\n;\n  \n\t\n", {}},
        {"a file that begins with the end byte", "\x1A[S]\nk=1\n", {{1, ""}}},
        {"end byte after the last line", "[S]\nk=1\n\x1Aword\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.file("q.cfg"), c.file);
        TIniFile ini;
        ini.INIT(dir.file("q.cfg"));
        EXPECT_EQ(strays(ini), c.want);
    }
}

TEST(IniLoad, NamelessSectionAndCutLines) {
    TempDir dir;
    const std::string long_value(253, 'v');
    const std::string file =
        "top=1\n"                         // before any header, LF line end
        ";note\r"                         // CR line end
        "\r\n"                            // blank line
        "plain words here\r\n"            // neither "=" nor ";"
        "[ABCDEFGHIJKLMNOPQRSTUVWXYZ]\n"  // cut to 20 letters
        "k=" + long_value + "q=9\n"       // cut at 255; "q=9" is skipped
        "after=2\n\x1A"                   // end-of-file byte
        "ghost=3\r\n";                    // after it: never read
    write_file(dir.file("q.cfg"), file);
    TIniFile ini;
    ini.INIT(dir.file("q.cfg"));
    EXPECT_EQ(ini.READENTRY("", "TOP"), "1");
    EXPECT_EQ(ini.GETSECNUM(""), 1);  // the comment line does not count
    EXPECT_EQ(ini.GETSECNUM("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 0);  // not found under the long name
    EXPECT_EQ(ini.GETSECNUM("abcdefghijklmnopqrst"), 2);
    EXPECT_EQ(ini.READENTRY("ABCDEFGHIJKLMNOPQRST", "k"), long_value);
    EXPECT_EQ(ini.READENTRY("ABCDEFGHIJKLMNOPQRST", "q"), "");
    EXPECT_EQ(ini.READENTRY("ABCDEFGHIJKLMNOPQRST", "ghost"), "");
    EXPECT_EQ(strays(ini), (std::vector<Stray>{{4, ""}}));
    ini.DONE();
    EXPECT_EQ(read_file(dir.file("q.cfg")), file);
}

// Reading everything, walking the cursor and setting entries to what they
// hold leave the file alone: same bytes, same modification time, same inode.
TEST(IniWrite, UnchangedStoreLeavesFileAlone) {
    const std::string file =
        "  ; quilt.cfg of 2:240/5\n"
        "[ General ]\n"  // blanks inside the brackets stay part of the name
        "[general]   trailing text\n"
        "Log   =\t/var/log/quilt.log   ; main log   \n"
        "LogLevel=5\n"
        "\n"
        "Updates /var/spool\n"
        "[Notes]\n"
        ";only\n"
        ";   comments\n"
        "\n\n"
        "[MyNet]\n"
        "Data = one\n"
        "data=two   \n"
        "Process=Monday";  // no line end at the end
    TempDir dir;
    const std::string cfg = dir.file("quilt.cfg");
    write_file(cfg, file);
    // An old time, so that any rewrite would show.
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, cfg.c_str(), times, 0), 0);
    const struct stat before = stat_of(cfg);

    TIniFile ini;
    ini.INIT(cfg);
    EXPECT_EQ(strays(ini), (std::vector<Stray>{{7, "GENERAL"}}));
    EXPECT_EQ(ini.READENTRY("GENERAL", "log"), "/var/log/quilt.log");
    EXPECT_EQ(ini.GETSECNUM("notes"), 0);
    ini.SETSECTION("mynet");
    while (ini.SETNEXTOPT()) (void)ini.RESECENVALUE();
    ini.WRITEENTRY("General", "LOG", "/var/log/quilt.log", "");
    ini.WRITEENTRY("MYNET", "process", "Monday", "");
    EXPECT_FALSE(ini.changed());
    ini.DONE();

    EXPECT_EQ(read_file(cfg), file);
    const struct stat after = stat_of(cfg);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Which calls change the store: only another value, another comment, a new
// entry or a new section. A call that changes nothing writes nothing.
TEST(IniWrite, WhatCountsAsAChange) {
    const std::string file = "[Seg]\r\nKey = v  ;c\r\nBare=x\r\n";
    const struct {
        const char* what;
        std::function<void(TIniFile&)> call;
        bool changes;
    } cases[] = {
        {"same value, no comment", [](TIniFile& i) { i.WRITEENTRY("seg", "KEY", "v", ""); }, false},
        {"same value and comment", [](TIniFile& i) { i.WRITEENTRY("SEG", "key", "v", "c"); }, false},
        {"an existing section", [](TIniFile& i) { i.SETSECTION("SEG"); }, false},
        {"another comment", [](TIniFile& i) { i.WRITEENTRY("seg", "key", "v", "d"); }, true},
        {"a comment where there was none", [](TIniFile& i) { i.WRITEENTRY("seg", "bare", "x", "n"); },
         true},
        {"another value", [](TIniFile& i) { i.WRITEENTRY("seg", "key", "V", ""); }, true},
        {"a new key", [](TIniFile& i) { i.WRITEENTRY("seg", "new", "v", ""); }, true},
        {"a new section by WRITEENTRY", [](TIniFile& i) { i.WRITEENTRY("other", "k", "v", ""); },
         true},
        {"a new section by SETSECTION", [](TIniFile& i) { i.SETSECTION("other"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.file("q.cfg"), file);
        TIniFile ini;
        ini.INIT(dir.file("q.cfg"));
        c.call(ini);
        EXPECT_EQ(ini.changed(), c.changes);
        ini.DONE();
        EXPECT_EQ(read_file(dir.file("q.cfg")) != file, c.changes);
    }
}

// A changed entry is written anew on its own line, with its key as it was
// spelt and the line end it had; every other line keeps its bytes.
TEST(IniWrite, ChangedEntryRewritesOnlyItsLine) {
    const std::vector<std::string> lines = {
        "; quilt configuration",
        "[General]",
        "Log   =  /var/log/quilt.log   ; main log",
        "LogLevel=5",
        "",
        "odd line",
        "[MyNet]",
        "OutFile = nodelist   ",
        "process=Friday",
        "  ;  indented comment",
    };
    std::vector<std::string> want = lines;
    want[2] = "Log=/tmp/q.log  ;main log";  // the comment kept
    want[7] = "OutFile=nodelist  ;weekly";  // a comment added
    want[8] = "process=Monday";
    for (const char* end : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(end)));
        TempDir dir;
        write_file(dir.file("q.cfg"), joined(lines, end));
        TIniFile ini;
        ini.INIT(dir.file("q.cfg"));
        ini.WRITEENTRY("general", "LOG", "/tmp/q.log", "");
        ini.WRITEENTRY("MYNET", "outfile", "nodelist", "weekly");
        ini.WRITEENTRY("mynet", "PROCESS", "Monday", "");
        EXPECT_TRUE(ini.changed());
        ini.DONE();
        EXPECT_EQ(read_file(dir.file("q.cfg")), joined(want, end));
    }

    // The last line without a line end keeps having none.
    TempDir dir;
    write_file(dir.file("q.cfg"), "[S]\nA=1\nB=2");
    TIniFile ini;
    ini.INIT(dir.file("q.cfg"));
    ini.WRITEENTRY("s", "b", "3", "");
    ini.DONE();
    EXPECT_EQ(read_file(dir.file("q.cfg")), "[S]\nA=1\nB=3");
}

// A new key goes after the last entry of its section (comment lines only
// when it has nothing else, its header when it has nothing at all), a new
// section at the end of the file, before any 0x1A end byte; new lines take
// the file's line ends. The file loads back with everything in place.
TEST(IniWrite, NewEntriesLandInTheirSection) {
    TempDir dir;
    write_file(dir.file("q.cfg"),
               "top=1\n"
               "[General]\n"
               "Log=x\n"
               "; --- segments ---\n"
               "\n"
               "[Notes]\n"
               ";only comments\n"
               "[Empty]\n"
               "[Last]\n"
               "k=1\x1A"
               "junk\r\n");
    TIniFile ini;
    ini.INIT(dir.file("q.cfg"));
    ini.WRITEENTRY("", "top2", "2", "");
    ini.WRITEENTRY("general", "NewKey", "v", "c");
    ini.WRITEENTRY("general", "Second", "w", "");
    ini.WRITEENTRY("notes", "a", "1", "");
    ini.WRITEENTRY("empty", "b", "2", "");
    ini.WRITEENTRY("last", "z", "9", "");
    ini.WRITEENTRY("fresh", "f", "6", "");
    ini.SETSECTION("made");
    ini.DONE();
    EXPECT_EQ(read_file(dir.file("q.cfg")),
              "top=1\n"
              "top2=2\n"
              "[General]\n"
              "Log=x\n"
              "NewKey=v  ;c\n"
              "Second=w\n"
              "; --- segments ---\n"
              "\n"
              "[Notes]\n"
              ";only comments\n"
              "a=1\n"
              "[Empty]\n"
              "b=2\n"
              "[Last]\n"
              "k=1\n"
              "z=9\n"
              "[FRESH]\n"
              "f=6\n"
              "[MADE]\n"
              ";\n"
              "\x1A"
              "junk\r\n");

    TIniFile again;
    again.INIT(dir.file("q.cfg"));
    EXPECT_EQ(again.READENTRY("", "top2"), "2");
    EXPECT_EQ(again.READENTRY("GENERAL", "second"), "w");
    EXPECT_EQ(again.READENTRY("NOTES", "a"), "1");
    EXPECT_EQ(again.READENTRY("EMPTY", "b"), "2");
    EXPECT_EQ(again.READENTRY("LAST", "z"), "9");
    EXPECT_EQ(again.READENTRY("FRESH", "f"), "6");
    EXPECT_EQ(again.GETSECNUM("MADE"), 0);
    EXPECT_FALSE(again.changed());
}

// A changed or new entry is written so that it loads back as the store had
// it: fields cut first and trimmed after, a comment only as far as the line
// has room, the line cut at 255.
TEST(IniWrite, WrittenEntriesLoadBack) {
    const std::string v240(240, 'v'), v251(251, 'v'), v260(260, 'L');
    const struct {
        const char* what;
        std::string line;  // in the file, in section [S]
        std::string key, value, comment;
        std::string written;
        // Loads back to the entry the store held; not when the line has no
        // room for all of it.
        bool loads_back = true;
    } cases[] = {
        {"value changed, comment kept", "k = v ;c", "k", "w", "", "k=w  ;c"},
        {"key of 21 characters, the 20th a blank", "Abcdefghijklmnopqrs x=1",
         "Abcdefghijklmnopqrs", "2", "", "Abcdefghijklmnopqrs=2"},
        {"nameless entry", "text ; note", "", "other", "", "=other  ;note"},
        {"comment with no room left", "k=1", "k", v251, "c", "k=" + v251, false},
        {"comment with room for part of it, cut at a blank", "k=1", "k", v240, "abcdefgh  xyz",
         "k=" + v240 + "  ;abcdefgh", false},
        {"line cut at 255", "k=1", "k", v260, "", "k=" + v260.substr(0, 253), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.file("q.cfg"), "[S]\r\n" + c.line + "\r\nafter=1\r\n");
        TIniFile ini;
        ini.INIT(dir.file("q.cfg"));
        ini.WRITEENTRY("S", c.key, c.value, c.comment);
        const std::vector<Node> stored = flatten(ini, false);
        ini.DONE();
        EXPECT_EQ(read_file(dir.file("q.cfg")), "[S]\r\n" + c.written + "\r\nafter=1\r\n");
        TIniFile again;
        again.INIT(dir.file("q.cfg"));
        if (c.loads_back) {
            EXPECT_EQ(flatten(again, false), stored);
        }
    }

    // COMMENTPOS pads an entry before its comment; a nameless section below
    // another keeps its "[]".
    TempDir dir;
    write_file(dir.file("q.cfg"), "[A]\r\nx=1\r\n[]\r\ny=2\r\n");
    TIniFile ini;
    ini.INIT(dir.file("q.cfg"));
    ini.WRITEENTRY("A", "long", std::string(250, 'L'), "tail");
    ini.COMMENTPOS = 8;
    ini.WRITEENTRY("A", "c", "v", "note");
    EXPECT_EQ(ini.render(), "[A]\r\nx=1\r\n"
                            "long=" + std::string(250, 'L') + "\r\n"  // cut at 255
                            "c=v       ;note\r\n"                    // padded to 8, then "  ;"
                            "[]\r\ny=2\r\n");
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
}

TEST(IniWrite, EmptyStoreAndNewFile) {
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

    // A new file gets CR LF; entries of the nameless section need no header
    // when no section stands above them.
    TIniFile fresh;
    fresh.INIT(dir.file("new.cfg"));
    EXPECT_EQ(fresh.READENTRY("X", "y"), "");
    fresh.WRITEENTRY("", "top", "1", "");
    fresh.WRITEENTRY("x", "y", "z", "");
    fresh.DONE();
    EXPECT_EQ(read_file(dir.file("new.cfg")), "top=1\r\n[X]\r\ny=z\r\n");

    // New entries go after the lines that were there, in their line ends.
    TIniFile more;
    more.INIT(dir.file("junk.cfg"));
    more.WRITEENTRY("", "k", "v", "");
    more.DONE();
    EXPECT_EQ(read_file(dir.file("junk.cfg")), "\r\nno separators here\r\n\r\nk=v\r\n");
}

// Something under the name that is no regular file could not be loaded, and
// is not replaced by the little the store then holds.
TEST(IniWrite, NoRegularFileIsLeftAlone) {
    TempDir dir;
    const std::string fifo = dir.file("quilt.cfg");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    TIniFile ini;
    ini.INIT(fifo);  // returns at once: no waiting for a writer
    ini.WRITEENTRY("GENERAL", "Log", "x", "");
    EXPECT_TRUE(ini.changed());
    ini.DONE();
    EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));
}

TEST(IniWrite, KeepsPermissionsLinksAndLongPaths) {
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
    ini.WRITEENTRY("G", "a", "2", "");
    ini.DONE();
    EXPECT_EQ(read_file(cfg), "[g]\nA=2\n");
    EXPECT_EQ(stat_of(cfg).st_mode & 07777, 0600u);

    // Through a symbolic link the file it points to is replaced; the link
    // stays a link.
    const std::string link = dir.file("link.cfg");
    ASSERT_EQ(::symlink(cfg.c_str(), link.c_str()), 0);
    TIniFile via_link;
    via_link.INIT(link);
    via_link.WRITEENTRY("g", "B", "3", "");
    via_link.DONE();
    EXPECT_TRUE(S_ISLNK(stat_of(link).st_mode));
    EXPECT_EQ(read_file(cfg), "[g]\nA=2\nB=3\n");
}

}  // namespace
}  // namespace quilt
