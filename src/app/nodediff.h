#pragma once
// Nodediffs: the small file that turns last week's list into this week's.
//
// A nodediff starts with an exact copy of the old list's first line. Every
// further line is a command on a line of its own, one letter and a count from
// 1 to 32767, or a line of data that an `A` command adds:
//   Annn  adds the next nnn lines of the diff
//   Cnnn  copies the next nnn lines of the old list
//   Dnnn  deletes (skips) the next nnn lines of the old list
// Lines end in CR LF and no end-of-file byte follows.
//
// Lists are read as lines: a line ends at CR LF, at LF or at a lone CR, and
// the byte 0x1A ends the file (the text before it on its line still counts).
// Lines are compared byte for byte without their line ends, so applying a
// diff gives the new list with CR LF line ends and no end-of-file byte, which
// is how this program writes its lists.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilt {

// The line hash the diff compares. Lines whose hashes are equal are compared
// byte for byte before they are copied, so a poor hash makes a diff larger,
// never wrong.
using TLineHashFn = std::uint64_t (*)(std::string_view line);
std::uint64_t nodediff_line_hash(std::string_view line);

struct TDiffOptions {
    TLineHashFn line_hash = nodediff_line_hash;
    // The most edits one step of the exact search may look for before that
    // part of the lists is aligned by its lines that occur once on each side
    // (the diff is then "coarse": correct, perhaps a little larger).
    std::size_t max_cost = 4096;
    // The most search steps of the whole comparison; what is left when they
    // are spent becomes plain deletes and adds (also "coarse").
    std::uint64_t max_work = 400'000'000;
};

struct TDiffResult {
    bool ok = false;
    std::string error;    // why no diff was written, for the log
    bool coarse = false;  // a limit of TDiffOptions was reached
    std::size_t old_lines = 0;
    std::size_t new_lines = 0;
    std::size_t copied = 0;  // lines the diff copies from the old list
    std::size_t deleted = 0;
    std::size_t added = 0;
    std::uint64_t diff_bytes = 0;  // size of the diff written
};

// Writes the nodediff from the list at `old_path` to the list at `new_path`
// into `diff_path`, atomically: the file appears whole or not at all, and an
// existing file of that name stays until the new one is complete. Fails when
// a list cannot be read, the old list is empty, or the diff cannot be written.
[[nodiscard]] TDiffResult write_nodediff(const std::string& old_path, const std::string& new_path,
                                         const std::string& diff_path,
                                         const TDiffOptions& options = {});

struct TApplyResult {
    bool ok = false;
    std::string error;  // why the diff does not apply, for the log
    // Whether the CRC-16 in the new list's header line matches the lines after
    // it; empty when the first line carries no CRC (": nnnnn" at its end).
    std::optional<bool> crc_ok;
};

// Applies the nodediff at `diff_path` to the list at `old_path` and writes the
// new list to `out_path` atomically. Fails, writing nothing, when the diff's
// first line is not the old list's first line, a command is malformed, a
// command runs past the end of the old list or of the diff, or the diff leaves
// lines of the old list unaccounted for.
[[nodiscard]] TApplyResult apply_nodediff(const std::string& old_path, const std::string& diff_path,
                                          const std::string& out_path);

// The nodediff's file name for a build of day `day` (1 to 366): `outdiff` as
// it stands when it holds a dot, else `outdiff` + "." + the day in three
// digits.
std::string nodediff_name(std::string_view outdiff, std::uint16_t day);

// The previous segment of an `outfile` without a dot: the newest (by
// modification time) regular file `outfile`.nnn in `dir`, nnn three digits and
// the name compared without regard to case, leaving out the file named
// `current` (the one being written). `dir` ends in "/" or is empty for the
// current directory. Empty when there is none.
std::string find_previous_segment(std::string_view dir, std::string_view outfile,
                                  std::string_view current);

}  // namespace quilt
