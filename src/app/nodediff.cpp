// Nodediffs: finding the smallest set of line changes between two lists,
// writing them as A/C/D commands, and applying such a diff to an old list.
//
// The comparison works on 64-bit hashes of the lines, never on the lines
// themselves, so its memory is a few bytes per line whatever the lines hold:
//   1. lines that occur in only one of the lists are changed in any diff and
//      leave the comparison at once;
//   2. what remains is compared with the O(ND) algorithm in its linear-space
//      form (the "middle snake" splits each part in two), working on a stack
//      of parts rather than by recursion;
//   3. a part whose next step would look for more than `max_cost` edits is
//      instead aligned by the lines that occur once in it on each side (the
//      longest run of such lines in the same order), and the gaps between
//      them are compared again; without such lines it is cut at the furthest
//      point the search reached. A moved block thus stays a delete and an add
//      of the block, never of the whole list.
// Lines matched by their hashes are compared byte for byte while the diff is
// written; a pair that only shares a hash becomes a delete and an add.
#include "app/nodediff.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "util/fd.h"
#include "util/fsys.h"
#include "util/generalp.h"

namespace quilt {

namespace {

constexpr std::size_t k_max_count = 32767;  // the largest count of one command
constexpr char k_end_of_text = 0x1A;
constexpr std::size_t k_read_block = std::size_t{64} * 1024;
constexpr std::size_t k_max_lines = 0x7fffffff;  // line numbers are kept in 32 bits
constexpr std::string_view k_crlf = "\r\n";

// A list read line by line, line ends removed: a line ends at CR LF, LF or a
// lone CR; 0x1A ends the file. Lines have no length limit.
class TLineSource {
public:
    TIoError open(const std::string& path) {
        TIoError err = TIoError::none;
        fd_ = open_fd(path, O_RDONLY, 0, err);
        buf_.resize(k_read_block);
        return err;
    }

    // The next line; false at the end of the list or on a read error.
    bool next(std::string& line) {
        line.clear();
        if (ended_) return false;
        bool started = false;
        for (;;) {
            if (pos_ == len_ && !fill()) return started;
            const char* begin = buf_.data() + pos_;
            const char* end = buf_.data() + len_;
            const char* p = begin;
            while (p != end && *p != '\r' && *p != '\n' && *p != k_end_of_text) ++p;
            line.append(begin, p);
            started = started || p != begin;
            pos_ += static_cast<std::size_t>(p - begin);
            if (p == end) continue;
            const char c = *p;
            ++pos_;
            if (c == k_end_of_text) {
                ended_ = true;
                return started;
            }
            if (c == '\r' && (pos_ < len_ || fill()) && buf_[pos_] == '\n') ++pos_;
            return true;
        }
    }

    TIoError error() const { return err_; }

private:
    // Makes at least one unread byte available; false at the end or on error.
    bool fill() {
        if (ended_ || !fd_) {
            ended_ = true;
            return false;
        }
        std::size_t got = 0;
        err_ = read_full(fd_.get(), buf_.data(), buf_.size(), got);
        pos_ = 0;
        len_ = got;
        if (got == 0 || !ok(err_)) ended_ = true;
        return got > 0 && ok(err_);
    }

    TFd fd_;
    std::vector<char> buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool ended_ = false;
    TIoError err_ = TIoError::none;
};

std::string read_failure(const std::string& path, TIoError err) {
    return "cannot read \"" + path + "\": " + io_error_text(err);
}

struct TListHashes {
    std::vector<std::uint64_t> hash;
    std::string first;  // the first line
};

// Hashes every line of a list; an error text on failure.
std::string hash_list(const std::string& path, TLineHashFn fn, TListHashes& out) {
    TLineSource src;
    if (TIoError err = src.open(path); !ok(err)) return read_failure(path, err);
    std::string line;
    while (src.next(line)) {
        if (out.hash.empty()) out.first = line;
        if (out.hash.size() == k_max_lines) return "\"" + path + "\" has too many lines";
        out.hash.push_back(fn(line));
    }
    if (!ok(src.error())) return read_failure(path, src.error());
    return {};
}

// The alignment of two hashed lists: which lines of each are not matched.
class TLineDiff {
public:
    TLineDiff(std::vector<std::uint64_t> a, std::vector<std::uint64_t> b, const TDiffOptions& opt)
        : a_(std::move(a)), b_(std::move(b)), opt_(opt) {}

    void run();

    std::vector<std::uint8_t> changed_a, changed_b;
    bool coarse = false;

private:
    struct TPart {
        std::size_t x0, x1, y0, y1;  // a_[x0, x1) against b_[y0, y1)
    };
    struct TSplit {
        bool found = false;        // an exact middle point
        std::size_t x = 0, y = 0;  // the point (absolute); the best reached when not found
    };

    void discard_unmatched();
    void compare(TPart p);
    TSplit bisect(const TPart& p);
    bool align_unique(const TPart& p);
    void mark_a(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) changed_a[ia_[i]] = 1;
    }
    void mark_b(std::size_t from, std::size_t to) {
        for (std::size_t j = from; j < to; ++j) changed_b[ib_[j]] = 1;
    }

    std::vector<std::uint64_t> a_, b_;     // the hashes still compared
    std::vector<std::uint32_t> ia_, ib_;   // their line numbers in the lists
    std::vector<std::ptrdiff_t> vf_, vb_;  // furthest x per diagonal, forward and backward
    std::vector<TPart> todo_;
    std::uint64_t work_ = 0;
    TDiffOptions opt_;
};

void TLineDiff::run() {
    changed_a.assign(a_.size(), 0);
    changed_b.assign(b_.size(), 0);
    discard_unmatched();
    const std::size_t cost =
        std::max<std::size_t>(1, std::min(opt_.max_cost, a_.size() + b_.size()));
    vf_.assign(2 * cost + 3, -1);
    vb_.assign(2 * cost + 3, -1);
    todo_.push_back({0, a_.size(), 0, b_.size()});
    while (!todo_.empty()) {
        TPart p = todo_.back();
        todo_.pop_back();
        compare(p);
    }
}

// Lines without a line of equal hash on the other side are changed; only the
// others go on to the comparison.
void TLineDiff::discard_unmatched() {
    auto keep_matched = [](std::vector<std::uint64_t>& mine,
                           const std::vector<std::uint64_t>& other,
                           std::vector<std::uint8_t>& changed, std::vector<std::uint32_t>& index) {
        std::vector<std::uint64_t> sorted(other);
        std::sort(sorted.begin(), sorted.end());
        std::size_t kept = 0;
        for (std::size_t i = 0; i < mine.size(); ++i) {
            if (!std::binary_search(sorted.begin(), sorted.end(), mine[i])) {
                changed[i] = 1;
                continue;
            }
            index.push_back(static_cast<std::uint32_t>(i));
            mine[kept++] = mine[i];
        }
        return kept;
    };
    std::vector<std::uint64_t> original_a(a_);
    const std::size_t kept_a = keep_matched(a_, b_, changed_a, ia_);
    const std::size_t kept_b = keep_matched(b_, original_a, changed_b, ib_);
    a_.resize(kept_a);
    b_.resize(kept_b);
    a_.shrink_to_fit();
    b_.shrink_to_fit();
}

void TLineDiff::compare(TPart p) {
    while (p.x0 < p.x1 && p.y0 < p.y1 && a_[p.x0] == b_[p.y0]) ++p.x0, ++p.y0;
    while (p.x0 < p.x1 && p.y0 < p.y1 && a_[p.x1 - 1] == b_[p.y1 - 1]) --p.x1, --p.y1;
    if (p.x0 == p.x1 || p.y0 == p.y1 || work_ >= opt_.max_work) {
        if (p.x0 != p.x1 && p.y0 != p.y1) coarse = true;
        mark_a(p.x0, p.x1);
        mark_b(p.y0, p.y1);
        return;
    }
    const TSplit split = bisect(p);
    if (!split.found) {
        coarse = true;
        if (align_unique(p)) return;
    }
    const bool corner =
        (split.x == p.x0 && split.y == p.y0) || (split.x == p.x1 && split.y == p.y1);
    if (corner) {  // no way forward: the part is deleted and added whole
        coarse = true;
        mark_a(p.x0, p.x1);
        mark_b(p.y0, p.y1);
        return;
    }
    todo_.push_back({p.x0, split.x, p.y0, split.y});
    todo_.push_back({split.x, p.x1, split.y, p.y1});
}

// The middle of a shortest edit path through the part: forward from its start
// and backward from its end, d edits at a time, until the two searches meet
// on a diagonal k = x - y. Coordinates are relative to the part; vf_[k]
// holds the furthest x reached forward on diagonal k, vb_[k] the furthest
// distance reached backward from the end; -1 marks a diagonal not reached.
TLineDiff::TSplit TLineDiff::bisect(const TPart& p) {
    const auto n = static_cast<std::ptrdiff_t>(p.x1 - p.x0);
    const auto m = static_cast<std::ptrdiff_t>(p.y1 - p.y0);
    const std::ptrdiff_t max_d =
        std::min<std::ptrdiff_t>((n + m + 1) / 2, static_cast<std::ptrdiff_t>(vf_.size() - 3) / 2);
    const std::ptrdiff_t off = max_d + 1;
    std::fill(vf_.begin(), vf_.begin() + 2 * max_d + 3, -1);
    std::fill(vb_.begin(), vb_.begin() + 2 * max_d + 3, -1);
    const std::ptrdiff_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    const std::uint64_t* a = a_.data() + p.x0;
    const std::uint64_t* b = b_.data() + p.y0;
    // The point that got furthest from its end of the part, for a part whose
    // search stops before the two directions meet.
    TSplit best;
    std::ptrdiff_t best_progress = -1;
    auto note = [&](std::ptrdiff_t progress, std::ptrdiff_t x, std::ptrdiff_t y) {
        if (progress > best_progress) {
            best_progress = progress;
            best.x = p.x0 + static_cast<std::size_t>(x);
            best.y = p.y0 + static_cast<std::size_t>(y);
        }
    };
    // The furthest x on diagonal k after d edits, from the values after d - 1:
    // down from diagonal k + 1 (x stays) or right from k - 1 (x + 1), whichever
    // stays inside the part and gets further.
    auto step = [&](const std::vector<std::ptrdiff_t>& v, std::ptrdiff_t k) {
        std::ptrdiff_t x = -1;
        const std::ptrdiff_t down = v[static_cast<std::size_t>(off + k + 1)];
        if (down >= 0 && down - k <= m) x = down;
        const std::ptrdiff_t right = v[static_cast<std::size_t>(off + k - 1)];
        if (right >= 0 && right + 1 <= n && right + 1 > x) x = right + 1;
        return x;
    };
    for (std::ptrdiff_t d = 0; d <= max_d; ++d) {
        std::ptrdiff_t lo = std::max(-d, -m), hi = std::min(d, n);
        if (((lo + d) & 1) != 0) ++lo;
        if (((hi + d) & 1) != 0) --hi;
        work_ += static_cast<std::uint64_t>(hi - lo + 2);
        for (std::ptrdiff_t k = lo; k <= hi; k += 2) {
            std::ptrdiff_t x = d == 0 ? 0 : step(vf_, k);
            if (x < 0) continue;
            std::ptrdiff_t y = x - k;
            const std::ptrdiff_t from = x;
            while (x < n && y < m && a[x] == b[y]) ++x, ++y;
            work_ += static_cast<std::uint64_t>(x - from);
            vf_[static_cast<std::size_t>(off + k)] = x;
            note(x + y, x, y);
            const std::ptrdiff_t kb = delta - k;  // the same diagonal seen from the end
            if (odd && kb >= -max_d && kb <= max_d) {
                const std::ptrdiff_t back = vb_[static_cast<std::size_t>(off + kb)];
                if (back >= 0 && x >= n - back) {
                    best.found = true;
                    best.x = p.x0 + static_cast<std::size_t>(x);
                    best.y = p.y0 + static_cast<std::size_t>(y);
                    return best;
                }
            }
        }
        for (std::ptrdiff_t k = lo; k <= hi; k += 2) {
            std::ptrdiff_t x = d == 0 ? 0 : step(vb_, k);
            if (x < 0) continue;
            std::ptrdiff_t y = x - k;
            const std::ptrdiff_t from = x;
            while (x < n && y < m && a[n - x - 1] == b[m - y - 1]) ++x, ++y;
            work_ += static_cast<std::uint64_t>(x - from);
            vb_[static_cast<std::size_t>(off + k)] = x;
            note(x + y, n - x, m - y);
            const std::ptrdiff_t kf = delta - k;
            if (!odd && kf >= -max_d && kf <= max_d) {
                const std::ptrdiff_t fwd = vf_[static_cast<std::size_t>(off + kf)];
                if (fwd >= 0 && fwd >= n - x) {
                    best.found = true;
                    best.x = p.x0 + static_cast<std::size_t>(n - x);
                    best.y = p.y0 + static_cast<std::size_t>(m - y);
                    return best;
                }
            }
        }
    }
    return best;
}

// Aligns the part by the lines that occur exactly once in it on each side:
// the longest sequence of such pairs in the same order on both sides stays,
// and the gaps between them are compared again. False when there is no such
// line.
bool TLineDiff::align_unique(const TPart& p) {
    using TKeyed = std::pair<std::uint64_t, std::uint32_t>;  // hash, position
    work_ += (p.x1 - p.x0) + (p.y1 - p.y0);
    auto sorted_range = [](const std::vector<std::uint64_t>& v, std::size_t from, std::size_t to) {
        std::vector<TKeyed> out;
        out.reserve(to - from);
        for (std::size_t i = from; i < to; ++i)
            out.emplace_back(v[i], static_cast<std::uint32_t>(i));
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>>
        pairs;  // x, y of lines unique on both sides
    {
        const std::vector<TKeyed> sa = sorted_range(a_, p.x0, p.x1);
        const std::vector<TKeyed> sb = sorted_range(b_, p.y0, p.y1);
        std::size_t i = 0, j = 0;
        while (i < sa.size() && j < sb.size()) {
            if (sa[i].first < sb[j].first) {
                ++i;
            } else if (sb[j].first < sa[i].first) {
                ++j;
            } else {
                const std::uint64_t h = sa[i].first;
                std::size_t ei = i, ej = j;
                while (ei < sa.size() && sa[ei].first == h) ++ei;
                while (ej < sb.size() && sb[ej].first == h) ++ej;
                if (ei - i == 1 && ej - j == 1) pairs.emplace_back(sa[i].second, sb[j].second);
                i = ei;
                j = ej;
            }
        }
    }
    if (pairs.empty()) return false;
    std::sort(pairs.begin(), pairs.end());
    // Longest increasing run of y (x already increases): patience sorting,
    // tails[l] the pair ending the best run of length l + 1.
    std::vector<std::size_t> tails;
    std::vector<std::size_t> before(pairs.size(), SIZE_MAX);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        auto it =
            std::lower_bound(tails.begin(), tails.end(), pairs[i].second,
                             [&](std::size_t t, std::uint32_t y) { return pairs[t].second < y; });
        if (it != tails.begin()) before[i] = *(it - 1);
        if (it == tails.end()) {
            tails.push_back(i);
        } else {
            *it = i;
        }
    }
    std::vector<std::size_t> chain;
    for (std::size_t i = tails.back(); i != SIZE_MAX; i = before[i]) chain.push_back(i);
    std::size_t x = p.x0, y = p.y0;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const auto [ax, by] = pairs[*it];
        todo_.push_back({x, ax, y, by});
        x = ax + std::size_t{1};
        y = by + std::size_t{1};
    }
    todo_.push_back({x, p.x1, y, p.y1});
    return true;
}

// Writes the commands and added lines that follow the alignment, reading both
// lists once more. Counts of more than 32767 are split.
class TDiffWriter {
public:
    TDiffWriter(std::FILE* out, TDiffResult& result) : out_(out), result_(result) {}

    void put_line(std::string_view line) {
        ok_ = ok_ && std::fwrite(line.data(), 1, line.size(), out_) == line.size() &&
              std::fwrite(k_crlf.data(), 1, k_crlf.size(), out_) == k_crlf.size();
        result_.diff_bytes += line.size() + k_crlf.size();
    }
    void command(char letter, std::size_t count) {
        while (count > 0) {
            const std::size_t n = std::min(count, k_max_count);
            put_line(std::string(1, letter) + std::to_string(n));
            count -= n;
        }
    }
    void copy(std::size_t n) { copy_ += n; }
    void flush_copy() {
        command('C', copy_);
        copy_ = 0;
    }
    bool ok() const { return ok_; }

private:
    std::FILE* out_;
    TDiffResult& result_;
    std::size_t copy_ = 0;
    bool ok_ = true;
};

std::size_t run_length(const std::vector<std::uint8_t>& changed, std::size_t from) {
    std::size_t n = 0;
    while (from + n < changed.size() && changed[from + n] != 0) ++n;
    return n;
}

// The second pass: commands and added lines in order; an error text.
std::string emit_diff(const std::string& old_path, const std::string& new_path,
                      const TLineDiff& diff, const std::string& first_line, std::FILE* out,
                      TDiffResult& result) {
    TLineSource old_src, new_src;
    if (TIoError err = old_src.open(old_path); !ok(err)) return read_failure(old_path, err);
    if (TIoError err = new_src.open(new_path); !ok(err)) return read_failure(new_path, err);
    TDiffWriter w(out, result);
    w.put_line(first_line);
    const std::size_t na = diff.changed_a.size(), nb = diff.changed_b.size();
    std::size_t i = 0, j = 0;
    std::string old_line, new_line;
    auto next_new = [&](std::string& line) {
        if (new_src.next(line)) return true;
        line.clear();  // the list got shorter since it was hashed
        return false;
    };
    bool lists_held = true;
    while (i < na || j < nb) {
        const std::size_t del = i < na ? run_length(diff.changed_a, i) : 0;
        const std::size_t add = j < nb ? run_length(diff.changed_b, j) : 0;
        if (del > 0 || add > 0) {
            w.flush_copy();
            for (std::size_t n = 0; n < del; ++n) lists_held = old_src.next(old_line) && lists_held;
            w.command('D', del);
            for (std::size_t done = 0; done < add;) {
                const std::size_t n = std::min(add - done, k_max_count);
                w.command('A', n);
                for (std::size_t c = 0; c < n; ++c) {
                    lists_held = next_new(new_line) && lists_held;
                    w.put_line(new_line);
                }
                done += n;
            }
            i += del;
            j += add;
            result.deleted += del;
            result.added += add;
            continue;
        }
        if (i >= na || j >= nb) return "internal error: unequal numbers of matched lines";
        lists_held = old_src.next(old_line) && next_new(new_line) && lists_held;
        if (old_line == new_line) {
            w.copy(1);
            ++result.copied;
        } else {  // equal hashes only: replace the line
            w.flush_copy();
            w.command('D', 1);
            w.command('A', 1);
            w.put_line(new_line);
            ++result.deleted;
            ++result.added;
        }
        ++i;
        ++j;
    }
    w.flush_copy();
    if (old_src.next(old_line) || new_src.next(new_line)) lists_held = false;
    if (!ok(old_src.error())) return read_failure(old_path, old_src.error());
    if (!ok(new_src.error())) return read_failure(new_path, new_src.error());
    if (!lists_held) return "a list changed while the diff was written";
    if (!w.ok()) return "cannot write the diff";
    return {};
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return true;
}

// The CRC-16 a header line announces: ";A ... : nnnnn".
std::optional<std::uint16_t> header_crc(std::string_view line) {
    if (line.substr(0, 2) != ";A") return std::nullopt;
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    if (rest.empty() || rest.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A command line of a diff: its letter and count, or nothing.
std::optional<std::pair<char, std::size_t>> parse_command(std::string_view line) {
    if (line.size() < 2 || line.size() > 6) return std::nullopt;
    const char letter = line[0];
    if (letter != 'A' && letter != 'C' && letter != 'D') return std::nullopt;
    std::size_t count = 0;
    for (char c : line.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    if (count < 1 || count > k_max_count) return std::nullopt;
    return std::make_pair(letter, count);
}

}  // namespace

std::uint64_t nodediff_line_hash(std::string_view line) {
    std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a, then a final mix of the bits
    for (char c : line) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

TDiffResult write_nodediff(const std::string& old_path, const std::string& new_path,
                           const std::string& diff_path, const TDiffOptions& options) {
    TDiffResult result;
    TListHashes old_list, new_list;
    result.error = hash_list(old_path, options.line_hash, old_list);
    if (result.error.empty()) result.error = hash_list(new_path, options.line_hash, new_list);
    if (!result.error.empty()) return result;
    if (old_list.hash.empty()) {
        result.error = "the old list \"" + old_path + "\" is empty";
        return result;
    }
    result.old_lines = old_list.hash.size();
    result.new_lines = new_list.hash.size();

    TLineDiff diff(std::move(old_list.hash), std::move(new_list.hash), options);
    diff.run();
    result.coarse = diff.coarse;

    fsys::TAtomicFile out(diff_path);
    if (!out.open()) {
        result.error = "cannot create \"" + diff_path + "\"";
        return result;
    }
    result.error = emit_diff(old_path, new_path, diff, old_list.first, out.file(), result);
    if (result.error.empty() && !out.commit()) result.error = "cannot write \"" + diff_path + "\"";
    result.ok = result.error.empty();
    return result;
}

TApplyResult apply_nodediff(const std::string& old_path, const std::string& diff_path,
                            const std::string& out_path) {
    TApplyResult result;
    TLineSource old_src, diff_src;
    if (TIoError err = old_src.open(old_path); !ok(err)) {
        result.error = read_failure(old_path, err);
        return result;
    }
    if (TIoError err = diff_src.open(diff_path); !ok(err)) {
        result.error = read_failure(diff_path, err);
        return result;
    }
    fsys::TAtomicFile out(out_path);
    if (!out.open()) {
        result.error = "cannot create \"" + out_path + "\"";
        return result;
    }
    std::string old_line, line;
    const bool has_old = old_src.next(old_line);
    bool held = has_old;  // old_line is the next unused line of the old list
    auto fail = [&](std::string why) {
        result.error = std::move(why);
        return result;
    };
    if (!diff_src.next(line)) return fail("the diff is empty");
    if (!has_old || line != old_line) return fail("the diff's first line is not the old list's");

    bool written_ok = true;
    bool first_out = true;
    std::optional<std::uint16_t> want_crc;
    std::uint16_t crc = 0;
    auto put = [&](const std::string& text) {
        written_ok = written_ok &&
                     std::fwrite(text.data(), 1, text.size(), out.file()) == text.size() &&
                     std::fwrite(k_crlf.data(), 1, k_crlf.size(), out.file()) == k_crlf.size();
        if (first_out) {
            want_crc = header_crc(text);
            first_out = false;
            return;
        }
        crc = crc16_update(crc, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        crc =
            crc16_update(crc, reinterpret_cast<const unsigned char*>(k_crlf.data()), k_crlf.size());
    };
    auto take_old = [&]() {
        if (held) {
            held = false;
            return true;
        }
        return old_src.next(old_line);
    };
    std::size_t line_no = 1;
    while (diff_src.next(line)) {
        ++line_no;
        const auto cmd = parse_command(line);
        if (!cmd) return fail("line " + std::to_string(line_no) + " of the diff is no command");
        const auto [letter, count] = *cmd;
        for (std::size_t n = 0; n < count; ++n) {
            if (letter == 'A') {
                if (!diff_src.next(line)) return fail("the diff ends inside an A command");
                ++line_no;
                put(line);
            } else if (!take_old()) {
                return fail(std::string(1, letter) + " command at line " + std::to_string(line_no) +
                            " runs past the end of the old list");
            } else if (letter == 'C') {
                put(old_line);
            }
        }
    }
    if (!ok(old_src.error())) return fail(read_failure(old_path, old_src.error()));
    if (!ok(diff_src.error())) return fail(read_failure(diff_path, diff_src.error()));
    if (take_old()) return fail("the diff leaves lines of the old list unaccounted for");
    if (!ok(old_src.error())) return fail(read_failure(old_path, old_src.error()));
    if (!written_ok || !out.commit()) return fail("cannot write \"" + out_path + "\"");
    if (want_crc) result.crc_ok = *want_crc == crc;
    result.ok = true;
    return result;
}

std::string nodediff_name(std::string_view outdiff, std::uint16_t day) {
    if (outdiff.find('.') != std::string_view::npos) return std::string(outdiff);
    return std::string(outdiff) + "." + INTTOSTR03(day);
}

std::string find_previous_segment(std::string_view dir, std::string_view outfile,
                                  std::string_view current) {
    const fsys::PathParts parts = fsys::split_path(current);
    const std::string current_name = parts.name + parts.ext;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir.empty() ? std::string(".") : std::string(dir), ec);
    std::string best;
    std::filesystem::file_time_type best_time{};
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != outfile.size() + 4 || name[outfile.size()] != '.') continue;
        if (!equal_nocase(std::string_view(name).substr(0, outfile.size()), outfile)) continue;
        const std::string_view digits = std::string_view(name).substr(outfile.size() + 1);
        if (!std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        if (equal_nocase(name, current_name)) continue;
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || entry_ec) continue;
        const auto when = it->last_write_time(entry_ec);
        if (entry_ec) continue;
        if (best.empty() || when > best_time || (when == best_time && name > best)) {
            best = name;
            best_time = when;
        }
    }
    if (best.empty()) return {};
    return std::string(dir) + best;
}

}  // namespace quilt
