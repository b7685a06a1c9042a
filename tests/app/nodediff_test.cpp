// Nodediffs: every diff written, applied to the old list, gives the new list
// byte for byte; the diffs are small (a moved block stays a block); long runs
// are split; and the applier refuses diffs that do not fit.
#include "app/nodediff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Both paths end in a slash, so a file name is appended by plain concatenation.
const std::string kDiffData = QUILT_SOURCE_DIR "/tests/data/nodediff/";
const std::string kListData = QUILT_SOURCE_DIR "/tests/data/nodelist/";

using TLines = std::vector<std::string>;

// Every line, the last included, gets CR LF, so {"a", "b"} gives "a\r\nb\r\n" and an empty list
// gives an empty string; this is the form the applier is expected to write.
std::string join_crlf(const TLines& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

// Undoes join_crlf: "a\r\nb\r\n" gives {"a", "b"}, empty text gives no lines, and a lone LF or CR
// stays inside a line.
TLines split_crlf(const std::string& text) {
    TLines out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "a line without CR LF at byte " << pos;
        // The failure is recorded but the loop must still stop, since substr with npos would
        // swallow the rest of the text as one line.
        if (end == std::string::npos) break;
        out.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

// One command of a diff: its letter (A, C or D) and the number of lines it covers.
struct TCommand {
    char letter;
    std::size_t count;
};

// The commands of a diff, read on their own (not with the applier under
// test): every line after the first is a command or one of the lines an A
// command adds.
std::vector<TCommand> commands_of(const std::string& diff) {
    // The loop starts at index 1 because index 0 holds the old list's first line, not a command.
    std::vector<TCommand> out;
    const TLines lines = split_crlf(diff);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        EXPECT_TRUE(l.size() >= 2 && (l[0] == 'A' || l[0] == 'C' || l[0] == 'D')) << l;
        // Stops here, as stoul on an empty count would throw and end the test with an exception
        // rather than a failure.
        if (l.size() < 2) break;
        // stoul skips leading blanks and stops at the first non-digit, so "C03" or "C3 " would
        // still parse; the next check compares the text back to catch them.
        const std::size_t n = std::stoul(l.substr(1));
        EXPECT_EQ(l.substr(1), std::to_string(n)) << "count written plainly";
        EXPECT_GE(n, 1u);
        // 32767 is the largest count a command may carry; longer runs must be split.
        EXPECT_LE(n, 32767u);
        out.push_back({l[0], n});
        // The n lines after an A command are list text and must not be read as commands: an "A2"
        // at index 3 makes the loop resume at index 6.
        if (l[0] == 'A') i += n;
    }
    return out;
}

// Sums the counts of one letter, e.g. A32767 and A7233 give 40000 added lines.
std::size_t total(const std::vector<TCommand>& cmds, char letter) {
    std::size_t n = 0;
    for (const auto& c : cmds) n += c.letter == letter ? c.count : 0;
    return n;
}

// A failed write leaves `diff` empty, and the caller sees the failure through `result.ok`.
struct TRoundTrip {
    TDiffResult result;
    std::string diff;
};

// Writes the diff from `old_text` to `new_text`, applies it to the old list
// and checks that this gives `want` (the new list with CR LF line ends).
TRoundTrip round_trip(const TempDir& dir, const std::string& old_text, const std::string& new_text,
                      const std::string& want, const TDiffOptions& options = {}) {
    // The files are overwritten each call, so one TempDir can serve many rounds.
    write_file(dir.file("old"), old_text);
    write_file(dir.file("new"), new_text);
    TRoundTrip rt;
    rt.result = write_nodediff(dir.file("old"), dir.file("new"), dir.file("diff"), options);
    EXPECT_TRUE(rt.result.ok) << rt.result.error;
    // Returns early so the checks below do not run against a diff that was never written.
    if (!rt.result.ok) return rt;
    rt.diff = read_file(dir.file("diff"));
    EXPECT_EQ(rt.diff.size(), rt.result.diff_bytes);
    EXPECT_EQ(rt.diff.find('\x1a'), std::string::npos) << "no end-of-file byte";
    const TApplyResult applied =
        apply_nodediff(dir.file("old"), dir.file("diff"), dir.file("applied"));
    EXPECT_TRUE(applied.ok) << applied.error;
    // `want` is passed apart from `new_text` because the written list ends every line in CR LF and
    // drops an end-of-file byte, which `new_text` may not.
    EXPECT_TRUE(read_file(dir.file("applied")) == want)
        << "the applied diff differs from the new list";
    // The counts the writer reports are checked against the commands read back from the diff
    // itself, not against the applier.
    const std::vector<TCommand> cmds = commands_of(rt.diff);
    EXPECT_EQ(total(cmds, 'A'), rt.result.added);
    EXPECT_EQ(total(cmds, 'D'), rt.result.deleted);
    EXPECT_EQ(total(cmds, 'C'), rt.result.copied);
    return rt;
}

// ---- the two real pairs ------------------------------------------------------

TEST(NodediffRealLists, OurDiffsRebuildTheRealListsAndAreNoLargerThanTheOtherCompilers) {
    TempDir dir;
    // The FidoNet list of 3 January 1997 exists only as its diff: the other
    // compiler's diff applied to the list of 27 December gives it, and its
    // header CRC confirms it.
    const std::string fido_old = kListData + "nodelist.362";
    const TApplyResult theirs =
        apply_nodediff(fido_old, kDiffData + "nodediff.003", dir.file("nodelist.003"));
    ASSERT_TRUE(theirs.ok) << theirs.error;
    // crc_ok is optional, so this fails both when the CRC is wrong and when no CRC was found.
    ASSERT_EQ(theirs.crc_ok, std::optional<bool>(true));
    const std::string fido_new = read_file(dir.file("nodelist.003"));
    ASSERT_EQ(split_crlf(fido_new).size(), 34788u);

    // The tqwNet lists end in an end-of-file byte, which a diff does not carry.
    const std::string tqw_new_file = read_file(kListData + "tqwnet.233");
    // The end-of-file byte is exactly the last byte, so dropping one byte leaves the list as a
    // diff rebuilds it.
    ASSERT_EQ(tqw_new_file.back(), '\x1a');
    const std::string tqw_new = tqw_new_file.substr(0, tqw_new_file.size() - 1);
    const TApplyResult tqw_theirs =
        apply_nodediff(kDiffData + "tqwnet.226", kDiffData + "tqwnet.d33", dir.file("tqwnet.233"));
    ASSERT_TRUE(tqw_theirs.ok) << tqw_theirs.error;
    EXPECT_EQ(tqw_theirs.crc_ok, std::optional<bool>(true));
    EXPECT_TRUE(read_file(dir.file("tqwnet.233")) == tqw_new);

    struct TPair {
        const char* name;
        std::string old_text, new_text, their_diff;
    };
    // The tqwNet pair keeps the end-of-file byte in the new text, so the writer itself must leave
    // it out.
    const TPair pairs[] = {
        {"nodelist.362 -> 003", read_file(fido_old), fido_new,
         read_file(kDiffData + "nodediff.003")},
        {"tqwnet.226 -> 233", read_file(kDiffData + "tqwnet.226"), tqw_new_file,
         read_file(kDiffData + "tqwnet.d33")},
    };
    for (const TPair& p : pairs) {
        SCOPED_TRACE(p.name);
        // Only the tqwNet text ends in the end-of-file byte; the FidoNet text came from the
        // applier and already ends in CR LF.
        const std::string want = p.new_text.back() == '\x1a' ? tqw_new : p.new_text;
        const TRoundTrip rt = round_trip(dir, p.old_text, p.new_text, want);
        EXPECT_FALSE(rt.result.coarse);
        // The diff's first line must be the old list's first line, without its CR LF.
        EXPECT_EQ(split_crlf(rt.diff).front(), p.old_text.substr(0, p.old_text.find("\r\n")));
        std::cout << p.name << ": our diff " << rt.diff.size() << " bytes, the other compiler's "
                  << p.their_diff.size() << " bytes\n";
        EXPECT_LE(rt.diff.size(), p.their_diff.size());
    }
}

// ---- generated changes -------------------------------------------------------

TLines numbered(int from, int to, const std::string& tag = "node") {
    TLines out;
    // The range is half-open: numbered(1, 201) gives 200 lines numbered 1 to 200, and the tag
    // keeps lines of different calls distinct.
    for (int i = from; i < to; ++i)
        out.push_back("," + std::to_string(i) + "," + tag + "_" + std::to_string(i) +
                      ",Somewhere,Sysop,-Unpublished-,300,CM");
    return out;
}

// The header sits at index 0, so body lines start at index 1, which is why the splices below count
// from 1.
TLines with_header(const TLines& body) {
    TLines out{";A Test Nodelist for Friday, January 3, 1997 -- Day number 003 : 00000"};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// `base` is taken by value, so the caller's list is untouched; at + remove must not pass its end,
// e.g. splice(base, 198, 3, {}) removes indexes 198 to 200, the last three of 201.
TLines splice(TLines base, std::size_t at, std::size_t remove, const TLines& insert) {
    base.erase(base.begin() + static_cast<std::ptrdiff_t>(at),
               base.begin() + static_cast<std::ptrdiff_t>(at + remove));
    base.insert(base.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
    return base;
}

TEST(NodediffGenerated, EachKindOfChangeGivesTheSmallestDiff) {
    const TLines base = with_header(numbered(1, 201));  // header + 200 lines
    const TLines two = numbered(900, 902, "new");
    struct TCase {
        const char* what;
        TLines old_list, new_list;
        std::size_t deleted, added;
    };
    // The innermost splice runs first and works from the end forward, so earlier indexes stay
    // valid: replace index 199 by two lines (1 deleted, 2 added), add two at 100 (2 added), delete
    // index 1 (1 deleted), giving 2 deleted and 4 added.
    const TCase cases[] = {
        {"added at the start", base, splice(base, 1, 0, two), 0, 2},
        {"added in the middle", base, splice(base, 100, 0, two), 0, 2},
        {"added at the end", base, splice(base, 201, 0, two), 0, 2},
        {"deleted at the start", base, splice(base, 1, 3, {}), 3, 0},
        {"deleted in the middle", base, splice(base, 100, 3, {}), 3, 0},
        {"deleted at the end", base, splice(base, 198, 3, {}), 3, 0},
        {"changed at the start", base, splice(base, 1, 2, two), 2, 2},
        {"changed in the middle", base, splice(base, 100, 2, two), 2, 2},
        {"changed at the end", base, splice(base, 199, 2, two), 2, 2},
        {"new header only", base, splice(base, 0, 1, {";A new header"}), 1, 1},
        {"empty old body", with_header({}), base, 0, 200},
        {"empty new body", base, with_header({}), 200, 0},
        {"identical lists", base, base, 0, 0},
        {"changes everywhere", base,
         splice(splice(splice(base, 199, 1, two), 100, 0, two), 1, 1, {}), 2, 4},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string new_text = join_crlf(c.new_list);
        const TRoundTrip rt = round_trip(dir, join_crlf(c.old_list), new_text, new_text);
        EXPECT_EQ(rt.result.deleted, c.deleted);
        EXPECT_EQ(rt.result.added, c.added);
        // Every old line not deleted is copied, e.g. 201 - 3 = 198 for three deleted lines.
        EXPECT_EQ(rt.result.copied, c.old_list.size() - c.deleted);
        // The diff starts with the old first line even when the header itself changed.
        EXPECT_EQ(split_crlf(rt.diff).front(), c.old_list.front());
    }
}

TEST(NodediffGenerated, IdenticalListsGiveTheHeaderAndOneCopy) {
    TempDir dir;
    const std::string text = join_crlf(with_header(numbered(1, 11)));
    // C11 covers the header and the ten body lines: the first line of the diff names the old list
    // but is still copied by a command.
    const TRoundTrip rt = round_trip(dir, text, text, text);
    EXPECT_EQ(rt.diff,
              ";A Test Nodelist for Friday, January 3, 1997 -- Day number 003 : 00000\r\n"
              "C11\r\n");
}

TEST(NodediffGenerated, AMovedBlockStaysOneDeleteAndOneAddOfTheBlock) {
    // The old list is head, block, rest and the new one is head, rest, block, so the 100-line
    // block moves past 1000 other lines.
    const TLines head = with_header(numbered(1, 51));
    const TLines block = numbered(1000, 1100, "moved");
    const TLines rest = numbered(2000, 3000);
    TLines old_list = head, new_list = head;
    old_list.insert(old_list.end(), block.begin(), block.end());
    old_list.insert(old_list.end(), rest.begin(), rest.end());
    new_list.insert(new_list.end(), rest.begin(), rest.end());
    new_list.insert(new_list.end(), block.begin(), block.end());
    struct TCase {
        const char* what;
        TLines from, to;
        TDiffOptions options;
        bool coarse;
    };
    TDiffOptions tight;
    tight.max_cost = 8;  // the exact search gives up: lines that occur once align the lists
    const TCase cases[] = {
        {"moved down", old_list, new_list, {}, false},
        {"moved up", new_list, old_list, {}, false},
        {"moved down, search cut short", old_list, new_list, tight, true},
        {"moved up, search cut short", new_list, old_list, tight, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string new_text = join_crlf(c.to);
        const TRoundTrip rt = round_trip(dir, join_crlf(c.from), new_text, new_text, c.options);
        EXPECT_EQ(rt.result.coarse, c.coarse);
        EXPECT_EQ(rt.result.deleted, block.size());
        EXPECT_EQ(rt.result.added, block.size());
        // The smallest form is four commands, such as C51, D100, C1000, A100 with the block's
        // lines.
        EXPECT_LE(commands_of(rt.diff).size(), 4u);
    }
}

TEST(NodediffGenerated, RunsLongerThanTheLargestCountAreSplit) {
    const TLines header_only = with_header({});
    const TLines big = with_header(numbered(1, 40001));
    const TLines bigger = with_header(numbered(1, 70001));
    struct TCase {
        const char* what;
        TLines from, to;
        std::vector<std::pair<char, std::size_t>> runs;  // the commands after the first line
    };
    const TCase cases[] = {
        {"40000 added", header_only, big, {{'C', 1}, {'A', 32767}, {'A', 7233}}},
        {"40000 deleted", big, header_only, {{'C', 1}, {'D', 32767}, {'D', 7233}}},
        {"70001 copied", bigger, bigger, {{'C', 32767}, {'C', 32767}, {'C', 4467}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string new_text = join_crlf(c.to);
        const TRoundTrip rt = round_trip(dir, join_crlf(c.from), new_text, new_text);
        const std::vector<TCommand> cmds = commands_of(rt.diff);
        ASSERT_EQ(cmds.size(), c.runs.size());
        for (std::size_t i = 0; i < cmds.size(); ++i) {
            EXPECT_EQ(cmds[i].letter, c.runs[i].first) << i;
            EXPECT_EQ(cmds[i].count, c.runs[i].second) << i;
        }
    }
}

// The shortest edit script of two short sequences, by the plain table.
std::size_t lcs_length(const TLines& a, const TLines& b) {
    // t[i][j] is the longest common subsequence of the first i lines of `a` and the first j of
    // `b`; row and column 0 stand for empty prefixes. For a = {x, y}, b = {y}, t[2][1] = 1.
    std::vector<std::vector<std::size_t>> t(a.size() + 1,
                                            std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            t[i][j] =
                a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
        }
    }
    return t[a.size()][b.size()];
}

TEST(NodediffGenerated, RandomEditsGiveAShortestDiffThatApplies) {
    // A fixed seed makes every run meet the same lists.
    std::mt19937 rng(20260814);
    // Few distinct lines, so that many lines repeat and the search has to
    // choose among many equal lines.
    auto random_line = [&](int kinds) { return ";line " + std::to_string(rng() % kinds); };
    TDiffOptions tight;
    tight.max_cost = 3;
    TempDir dir;
    for (int round = 0; round < 80; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every third round draws from only three distinct lines, so repeated lines are the rule.
        const int kinds = round % 3 == 0 ? 3 : 40;
        TLines old_list{"header"};
        for (std::size_t n = rng() % 60; n > 0; --n) old_list.push_back(random_line(kinds));
        TLines new_list = old_list;
        for (std::size_t edits = rng() % 12; edits > 0; --edits) {
            // `at` runs from 1 to the list's size; the insert goes at `at - 1`, so a line may land
            // before the header, while erase and replace act only on indexes 1 to size - 1 and do
            // nothing when `at` equals the size.
            const std::size_t at = 1 + rng() % new_list.size();
            switch (rng() % 3) {
                case 0:
                    new_list.insert(new_list.begin() + static_cast<std::ptrdiff_t>(at - 1),
                                    random_line(kinds));
                    break;
                case 1:
                    if (at < new_list.size())
                        new_list.erase(new_list.begin() + static_cast<std::ptrdiff_t>(at));
                    break;
                default:
                    if (at < new_list.size()) new_list[at] = random_line(kinds);
                    break;
            }
        }
        const std::string new_text = join_crlf(new_list);
        const TRoundTrip exact = round_trip(dir, join_crlf(old_list), new_text, new_text);
        ASSERT_FALSE(exact.result.coarse);
        // The exact search must copy as many lines as the longest common subsequence: for 10 old
        // lines, 12 new ones and 8 in common, it deletes 2 and adds 4.
        const std::size_t common = lcs_length(old_list, new_list);
        EXPECT_EQ(exact.result.copied, common);
        EXPECT_EQ(exact.result.deleted, old_list.size() - common);
        EXPECT_EQ(exact.result.added, new_list.size() - common);
        // Cut short, the diff may be larger but still gives the new list.
        round_trip(dir, join_crlf(old_list), new_text, new_text, tight);
    }
}

// A deliberately weak line hash: any two lines of equal length collide.
std::uint64_t hash_by_length(std::string_view line) {
    return line.size();
}
// Every line collides with every other.
std::uint64_t hash_constant(std::string_view) {
    return 42;
}

TEST(NodediffGenerated, LinesThatOnlyShareAHashAreNeverCopied) {
    // Every line of the new list has the length of the old line it replaces.
    const TLines old_list = with_header(numbered(100, 150));
    TLines new_list = old_list;
    // Replacing the first digit by 'X' keeps each line's length; indexes 5, 12, 19, 26, 33, 40 and
    // 47 of 51 lines give seven changed lines.
    for (std::size_t i = 5; i < new_list.size(); i += 7) new_list[i][1] = 'X';
    const std::string new_text = join_crlf(new_list);
    for (TLineHashFn fn : {hash_by_length, hash_constant}) {
        TempDir dir;
        TDiffOptions weak;
        weak.line_hash = fn;
        const TRoundTrip rt = round_trip(dir, join_crlf(old_list), new_text, new_text, weak);
        // Exactly seven added and deleted shows that colliding lines are compared by content
        // before any copy.
        EXPECT_EQ(rt.result.added, 7u);
        EXPECT_EQ(rt.result.deleted, 7u);
    }
}

TEST(NodediffGenerated, SpentWorkBudgetStillGivesACorrectDiff) {
    TLines old_list = with_header(numbered(1, 400));
    TLines new_list = old_list;
    // Every fifth line from index 3 changes and then 200 lines are reversed, so few long matching
    // runs are left.
    for (std::size_t i = 3; i < new_list.size(); i += 5) new_list[i] += ",XX";
    std::reverse(new_list.begin() + 100, new_list.begin() + 300);
    TDiffOptions starved;
    // With both limits this small the search gives up at once; the diff is coarse yet must still
    // rebuild the list.
    starved.max_cost = 2;
    starved.max_work = 10;
    TempDir dir;
    const std::string new_text = join_crlf(new_list);
    const TRoundTrip rt = round_trip(dir, join_crlf(old_list), new_text, new_text, starved);
    EXPECT_TRUE(rt.result.coarse);
}

TEST(NodediffGenerated, OtherLineEndsAndTheEndOfFileByteAreLinesAsUsual) {
    TempDir dir;
    // LF, CR LF and lone CR line ends, a last line without one, and text
    // after the end-of-file byte that is not part of the list.
    const std::string old_text = ";A header\n,1,a\r\n,2,b\r,3,c\x1a,9,gone\r\n";
    const std::string new_text = ";A header\r\n,1,a\r\n,3,c\r\n,4,d";
    const std::string want = ";A header\r\n,1,a\r\n,3,c\r\n,4,d\r\n";
    const TRoundTrip rt = round_trip(dir, old_text, new_text, want);
    // C2 copies the header and ",1,a", D1 drops ",2,b", C1 copies ",3,c" and A1 adds ",4,d", which
    // gains a CR LF.
    EXPECT_EQ(rt.diff, ";A header\r\nC2\r\nD1\r\nC1\r\nA1\r\n,4,d\r\n");
}

TEST(NodediffGenerated, LargeSegmentWithAMovedBlockAndScatteredChanges) {
    // A segment of a million lines: the weekly changes are found exactly and
    // the moved block stays a block.
    TLines old_list = with_header(numbered(1, 1'000'000));
    TLines new_list = old_list;
    // Indexes 1000, 51000, up to 951000 give 20 changed lines, none inside the moved block.
    for (std::size_t i = 1000; i < new_list.size(); i += 50'000) new_list[i] += ",IBN";
    TLines block(new_list.begin() + 200'000, new_list.begin() + 200'500);
    new_list.erase(new_list.begin() + 200'000, new_list.begin() + 200'500);
    // 500 moved lines plus 20 changed ones give the 520 lines added and 520 deleted checked below.
    new_list.insert(new_list.begin() + 700'000, block.begin(), block.end());
    TempDir dir;
    const std::string new_text = join_crlf(new_list);
    const TRoundTrip rt = round_trip(dir, join_crlf(old_list), new_text, new_text);
    EXPECT_EQ(rt.result.added, 520u);
    EXPECT_EQ(rt.result.deleted, 520u);
}

// ---- the applier -------------------------------------------------------------

TEST(NodediffApply, DiffsThatDoNotFitAreRefusedAndNothingIsWritten) {
    const std::string old_text = ";A old header\r\n,1,a\r\n,2,b\r\n";
    struct TCase {
        const char* what;
        std::string diff;
    };
    // The old list has three lines, so C4, C2 then D2, and a leftover uncopied line all fail; an
    // A2 with one line after it runs off the diff; 32768 is one above the largest count.
    const TCase cases[] = {
        {"another list's first line", ";A other header\r\nC3\r\n"},
        {"empty diff", ""},
        {"unknown command", ";A old header\r\nX3\r\n"},
        {"count zero", ";A old header\r\nC0\r\nC3\r\n"},
        {"count too large", ";A old header\r\nC32768\r\n"},
        {"no count", ";A old header\r\nC\r\nC3\r\n"},
        {"blank after the count", ";A old header\r\nC3 \r\n"},
        {"copy past the end", ";A old header\r\nC4\r\n"},
        {"delete past the end", ";A old header\r\nC2\r\nD2\r\n"},
        {"add past the diff's end", ";A old header\r\nC3\r\nA2\r\n,3,c\r\n"},
        {"old lines left over", ";A old header\r\nC2\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.file("old"), old_text);
        write_file(dir.file("diff"), c.diff);
        const TApplyResult r = apply_nodediff(dir.file("old"), dir.file("diff"), dir.file("out"));
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
        // A refused diff leaves no output file at all.
        EXPECT_FALSE(testing::exists(dir.file("out")));
    }
}

TEST(NodediffApply, TheNewHeaderCrcIsChecked) {
    // CRC-16 of ",1,a" CR LF is 0x9B65 = 39781.
    struct TCase {
        const char* header;
        std::optional<bool> crc_ok;
    };
    const TCase cases[] = {
        {";A Test Nodelist -- Day number 003 : 39781", true},
        {";A Test Nodelist -- Day number 003 : 39782", false},
        {";A Test Nodelist without a CRC", std::nullopt},
        {",2,no header", std::nullopt},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.header);
        TempDir dir;
        write_file(dir.file("old"), ";A old\r\n,1,a\r\n");
        write_file(dir.file("diff"),
                   ";A old\r\nD1\r\nA1\r\n" + std::string(c.header) + "\r\nC1\r\n");
        const TApplyResult r = apply_nodediff(dir.file("old"), dir.file("diff"), dir.file("out"));
        ASSERT_TRUE(r.ok) << r.error;
        // A header without a number after the colon, or a first line that is no header, gives no
        // verdict while the apply still succeeds.
        EXPECT_EQ(r.crc_ok, c.crc_ok);
        EXPECT_EQ(read_file(dir.file("out")), std::string(c.header) + "\r\n,1,a\r\n");
    }
}

TEST(NodediffWrite, FailuresLeaveAnExistingDiffAlone) {
    TempDir dir;
    write_file(dir.file("diff"), "last week's diff");
    write_file(dir.file("empty"), "");
    write_file(dir.file("new"), ";A new\r\n");
    struct TCase {
        const char* what;
        std::string old_path, new_path;
    };
    // An empty old list is refused like a missing one, and each failure must leave the earlier
    // diff's bytes as they were.
    const TCase cases[] = {
        {"empty old list", dir.file("empty"), dir.file("new")},
        {"missing old list", dir.file("missing"), dir.file("new")},
        {"missing new list", dir.file("new"), dir.file("missing")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TDiffResult r = write_nodediff(c.old_path, c.new_path, dir.file("diff"));
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(read_file(dir.file("diff")), "last week's diff");
    }
    const TDiffResult no_dir =
        write_nodediff(dir.file("new"), dir.file("new"), dir.file("no/such/diff"));
    EXPECT_FALSE(no_dir.ok);
}

// ---- names -------------------------------------------------------------------

TEST(NodediffNames, DiffNameFollowsTheOutputFileRule) {
    struct TCase {
        const char* outdiff;
        std::uint16_t day;
        const char* name;
    };
    // A name without a dot gets the day as a three-digit extension, zero-padded, so 3 gives
    // ".003".
    const TCase cases[] = {
        {"NODEDIFF", 3, "NODEDIFF.003"},
        {"NODEDIFF", 45, "NODEDIFF.045"},
        {"nodediff", 366, "nodediff.366"},
        {"MYDIFF.TXT", 45, "MYDIFF.TXT"},  // with a dot: as it stands
    };
    for (const TCase& c : cases) EXPECT_EQ(nodediff_name(c.outdiff, c.day), c.name) << c.outdiff;
}

void set_mtime(const std::string& path, long seconds) {
    // Access and modification times are both set; an ASSERT in a void helper only ends the helper,
    // not the test.
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

TEST(NodediffNames, PreviousSegmentIsTheNewestOtherNumberedFile) {
    TempDir dir;
    const std::string d = dir.path() + "/";
    struct TFile {
        const char* name;
        long mtime;
    };
    // Day numbers wrap at the year's end: the newest file, not the highest
    // number, is the previous segment.
    const TFile files[] = {
        {"NET123.350", 1000},  {"NET123.003", 3000},
        {"net123.362", 2000},  {"NET123.010", 9000},  // the file being written
        {"NET123.ABC", 8000},                         // no day number
        {"NET1234.001", 8000},                        // another OUTFILE
        {"NET123.0011", 8000},                        // four digits
    };
    // Valid candidates are NET123.350 (1000), NET123.003 (3000) and net123.362 (2000); NET123.010
    // is the file being written, and the entries at 8000 do not match the name rule.
    for (const TFile& f : files) {
        write_file(d + f.name, "x");
        set_mtime(d + f.name, f.mtime);
    }
    ASSERT_EQ(::mkdir((d + "NET123.200").c_str(), 0755), 0);  // a directory, newest of all
    set_mtime(d + "NET123.200", 9999);
    // Excluding the file being written, the newest match is NET123.003 at 3000, even though the
    // directory NET123.200 is newer.
    EXPECT_EQ(find_previous_segment(d, "NET123", d + "NET123.010"), d + "NET123.003");
    // The prefix matches regardless of case; with .003 excluded, NET123.010 at 9000 is the newest.
    EXPECT_EQ(find_previous_segment(d, "net123", d + "NET123.003"), d + "NET123.010");
    set_mtime(d + "net123.362", 5000);
    // At 5000, net123.362 is now the newest besides .010, and its name is returned in its own
    // case.
    EXPECT_EQ(find_previous_segment(d, "NET123", d + "NET123.010"), d + "net123.362");
    // No matching file, or a directory that does not exist, gives an empty string.
    EXPECT_EQ(find_previous_segment(d, "OTHER", d + "OTHER.001"), "");
    EXPECT_EQ(find_previous_segment(d + "missing/", "NET123", d + "NET123.010"), "");
}

}  // namespace
}  // namespace quilt
