// Full processing runs of a small segment into each kind of netmail area,
// with one file call failed (ENOSPC or EIO) or the process killed at that
// call, for every call of every kind in turn until a run no longer reaches
// the call. Each such run is followed by a clean run. After both:
//   updates   each update that arrived is, byte for byte, in exactly one of
//             the inbound, update and bad directories (the clean run files
//             them all);
//   config    quilt.cfg keeps its bytes: no run here changes an entry, and
//             the configuration is written back only when one changed;
//   msgid     no MSGID serial appears twice in the area;
//   area      the area can be read, every message in it is whole (one of the
//             messages a clean run writes), none written before is lost, and
//             the clean run's receipts and submission are in it;
//   answered  no update is answered twice over both runs: an update is
//             answered only once it is filed, so the clean run answers only
//             what the faulted run left in the inbound, unanswered;
//   segment   the segment is the old one or a complete new one built from
//             the updates filed;
//   pending   a submission the faulted run could not make stays pending in
//             mynet.pnd, which names the segment it published; the clean
//             run makes the submission and leaves nothing pending;
//   leftover  no temporary file is left behind (after a failed call at once,
//             after a kill by the next run);
//   exit      a failed call never crashes the program (it may end as a run
//             that left a step undone).
// Every finding names the area kind, the call, N, the mode and the check,
// with the environment that reproduces it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "faultinject/basepeek.h"
#include "support/runquilt.h"
#include "support/tempdir.h"

namespace quilt::testing {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// ---- The scenario -----------------------------------------------------------

// Written in a form that a write-back would normalise, so that a run that
// rewrote it needlessly would show.
std::string raw_config(const std::string& netmail) {
    return "[general]\r\n"
           "Log = quilt.log ; the log\r\n"
           "LogLevel=5\r\nMaster=.\r\nUpdate=upd\r\nBad=bad\r\nOutPath=out\r\nMailDir=in\r\n"
           "Netmail=" + netmail + "\r\n"
           "[MyNet]\r\n"
           "Process = Monday\r\n"
           "NotifyErr=yes\r\nNotifyOk=yes\r\nOwnAddr=2:240/5\r\nSubmit=2:240/0\r\n"
           "OutFile=MYNET.LST\r\nNetName=MyNet\r\nType=Composite\r\nCopyright=cpy.txt\r\n"
           "Data=Host,240,MyNet_Host,Town,Sam,1-555-0001,9600,CM\r\n"
           "File=Hub,100,HUB100.UPD,2:240/100\r\n"
           "File=Hub,200,HUB200.UPD,2:240/200\r\n"
           "File=Hub,300,HUB300.UPD,2:240/300\r\n";
}

const std::string k_copyright = ";S MyNet copyright notice\r\n";
const std::string k_data_line = "Host,240,MyNet_Host,Town,Sam,1-555-0001,9600,CM\r\n";

struct Part {
    const char* name;
    std::string old_text;  // filed before the faulted run ("" for none)
    std::string new_text;  // arrives for the faulted run (HUB300: for the clean run)
};

// HUB100 is clean, HUB200 has an error (flag XYZ), HUB300 is clean and
// arrives only for the clean run.
const Part k_parts[] = {
    {"HUB100.UPD", "Hub,100,Hub_Old,Town,Ann,1-555-0100,9600,CM\r\n",
     "Hub,100,Hub_New,Town,Ann,1-555-0101,9600,CM\r\n,101,Point_Sys,Town,Cy,1-555-0102,2400\r\n"},
    {"HUB200.UPD", "Hub,200,Hub_Old,Town,Bob,1-555-0200,9600,XYZ\r\n",
     "Hub,200,Hub_New,Town,Bob,1-555-0201,9600,XYZ\r\n,201,Node_Sys,Town,Di,1-555-0202,300\r\n"},
    {"HUB300.UPD", "", "Hub,300,Hub_Three,Town,Eve,1-555-0300,2400\r\n"},
};

const char* const k_calls[] = {"write", "pwrite", "rename", "renameat2", "fsync", "open", "close", "ftruncate"};

// No full run comes near this many calls of one kind; a run that keeps
// reaching N is looping.
constexpr unsigned long k_max_n = 3000;

struct Kind {
    const AreaKind* area;
    bool whole_run;  // every call of the run is swept, not only the area's
};

// The Fido sweep covers every call of the run: intake, configuration,
// msgid.dat, segment, log and area. The other kinds share all of that, so
// their sweeps count only the calls on the area's own files.
const Kind k_kinds[] = {
    {&k_area_kinds[0], true}, {&k_area_kinds[1], false}, {&k_area_kinds[2], false},
    {&k_area_kinds[3], false}, {&k_area_kinds[4], false},
};

// ---- Small helpers ----------------------------------------------------------

std::optional<std::string> slurp(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

void copy_tree(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::copy(from, to, fs::copy_options::recursive, ec);
}

// Entries below `dir`, as paths relative to it (directories end in "/").
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = fs::relative(it->path(), dir, ec).string();
        if (it->is_directory(ec)) rel += "/";
        out.insert(rel);
    }
    return out;
}

// The CRC-16 of the nodelist header (CCITT polynomial, start 0).
std::uint16_t crc16(const std::string& data) {
    std::uint16_t crc = 0;
    for (unsigned char c : data) {
        crc = static_cast<std::uint16_t>(crc ^ (c << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

std::string short_text(const std::string& s) {
    std::string out;
    for (char c : s.substr(0, 60)) out += (c == '\r' || c == '\n') ? '|' : c;
    return s.size() > 60 ? out + "..." : out;
}

// ---- One sweep: one kind of area, one mode ----------------------------------

// A piece of a segment body: the file it comes from ("" for the data
// lines), its lines, and the separator line that follows them.
struct Piece {
    std::string file, text, separator;
};

class Sweep {
public:
    Sweep(const Kind& kind, std::string mode, const TempDir& tmp)
        : kind_(kind), mode_(std::move(mode)), tmp_(tmp), run_(tmp.file("run")), template_(tmp.file("template")),
          peek_(tmp.file("peek")), report_(tmp.file("report")) {}

    // Builds the state every faulted run starts from and learns from one
    // clean pass what a clean run leaves. False (with a failure) when the
    // program cannot do the scenario at all.
    bool prepare();
    // Runs the sweep over every call kind; the number of runs with a fault.
    unsigned long sweep();
    const std::vector<std::string>& findings() const { return findings_; }

private:
    struct State {
        PeekResult area;
        std::map<std::string, int> counts;  // message name -> number in the area
        bool in_left[3] = {false, false, false};
    };

    std::string netmail(const std::string& root) const { return area_netmail(*kind_.area, root); }
    Env env(bool faulted, const char* call, unsigned long n) const;
    // Puts the starting state in place; false when it cannot.
    [[nodiscard]] bool fresh_run_dir();
    void arrive(std::size_t part) const;
    PeekResult peek_run_area();
    std::string name_of(const std::string& form) const;
    std::vector<Piece> body_pieces() const;

    void note(const char* call, unsigned long n, const char* stage, const char* check, const std::string& what);
    void check_updates(const char* call, unsigned long n, const char* stage, const bool* left_in);
    void check_config(const char* call, unsigned long n, const char* stage);
    State check_area(const char* call, unsigned long n, const char* stage, const State* before);
    void check_segment(const char* call, unsigned long n, const char* stage, const std::string& run_log,
                       bool after_clean);
    void check_pending(const char* call, unsigned long n, const char* stage, const std::string& run_log,
                       bool after_clean);
    void check_leftovers(const char* call, unsigned long n, const char* stage, bool after_clean);
    void keep(const char* call, unsigned long n, const char* stage);

    const Kind& kind_;
    const std::string mode_;
    const TempDir& tmp_;
    const std::string run_, template_, peek_, report_;

    std::string raw_cfg_, old_segment_;
    std::map<std::string, std::string> forms_;  // form -> message name (OK100, ERR200new, SUB ...)
    std::vector<PeekMsg> template_msgs_;
    std::set<std::string> area_entries_;  // what a clean run leaves in the area's directory
    std::vector<std::string> findings_;
    std::size_t findings_at_start_ = 0;
    std::size_t template_log_ = 0;  // length of the log before a faulted run
    int kept_ = 0;
};

Env Sweep::env(bool faulted, const char* call, unsigned long n) const {
    Env e = {{"QUILT", run_}, {"MSGID", ""}, {"QUILT_TRIES", "3"}, {"QUILT_TRYDELAY", "1"}};
    if (!faulted) {
        e.emplace_back("LD_PRELOAD", "");
        return e;
    }
    e.emplace_back("LD_PRELOAD", QUILT_FAULTINJECT_LIB);
    e.emplace_back("FAULTINJ_PROGRAM", "quilt");
    e.emplace_back("FAULTINJ_CALL", call);
    e.emplace_back("FAULTINJ_N", std::to_string(n));
    e.emplace_back("FAULTINJ_MODE", mode_);
    e.emplace_back("FAULTINJ_REPORT", report_);
    e.emplace_back("FAULTINJ_NOSYNC", "1");
    e.emplace_back("FAULTINJ_PATH", kind_.whole_run ? "" : "netarea");
    return e;
}

bool Sweep::fresh_run_dir() {
    copy_tree(template_, run_);
    return fs::exists(run_ + "/quilt.cfg");
}

void Sweep::arrive(std::size_t part) const {
    put_file(run_ + "/in/" + k_parts[part].name, k_parts[part].new_text);
}

PeekResult Sweep::peek_run_area() {
    // Read a copy: opening an area may mend it, and the next run must find
    // it as the faulted run left it.
    std::error_code ec;
    fs::remove_all(peek_, ec);
    fs::create_directories(peek_, ec);
    copy_tree(run_ + "/netarea", peek_ + "/netarea");
    return peek_area(kind_.area->letter, area_location(*kind_.area, peek_));
}

std::string Sweep::name_of(const std::string& form) const {
    auto it = forms_.find(form);
    return it == forms_.end() ? "" : it->second;
}

// The pieces of the segment body a build makes from the updates filed now.
std::vector<Piece> Sweep::body_pieces() const {
    std::vector<Piece> pieces = {{"cpy.txt", k_copyright, ""}, {"", k_data_line, ";A\r\n"}};
    for (const Part& p : k_parts) {
        if (auto text = slurp(run_ + "/upd/" + p.name)) pieces.push_back({std::string("upd/") + p.name, *text, ";A\r\n"});
    }
    return pieces;
}

bool Sweep::prepare() {
    std::error_code ec;
    fs::create_directories(run_, ec);
    for (const char* d : {"in", "upd", "bad", "out"}) fs::create_directories(run_ + "/" + d, ec);
    if (const std::string why = make_area(*kind_.area, run_, false); !why.empty()) {
        ADD_FAILURE() << kind_.area->name << ": the area cannot be made: " << why;
        return false;
    }
    raw_cfg_ = raw_config(netmail(run_));
    put_file(run_ + "/quilt.cfg", raw_cfg_);
    put_file(run_ + "/cpy.txt", k_copyright);

    // The state before every faulted run: the old updates filed, the old
    // segment built, their receipts and submission in the area.
    for (const Part& p : k_parts) {
        if (!p.old_text.empty()) put_file(run_ + "/in/" + p.name, p.old_text);
    }
    RunResult r = run_quilt({"MYNET", "/P"}, run_, env(false, "", 0));
    old_segment_ = slurp(run_ + "/out/MYNET.LST").value_or("");
    PeekResult first = peek_run_area();
    if (slurp(run_ + "/quilt.cfg") != raw_cfg_) {
        ADD_FAILURE() << kind_.area->name << ": the first clean run rewrote quilt.cfg, changing no entry";
        return false;
    }
    if (r.exit_code != 0 || !first.error.empty() || first.msgs.size() != 3 || old_segment_.empty() ||
        !entries(run_ + "/in").empty()) {
        ADD_FAILURE() << kind_.area->name << ": the first clean run does not do the scenario (exit " << r.exit_code
                      << ", area: " << (first.error.empty() ? std::to_string(first.msgs.size()) + " messages" : first.error)
                      << ")\n"
                      << r.out;
        return false;
    }
    template_msgs_ = first.msgs;
    template_log_ = slurp(run_ + "/quilt.log").value_or("").size();
    fs::rename(run_, template_, ec);
    if (ec) {
        ADD_FAILURE() << "cannot keep the starting state: " << ec.message();
        return false;
    }

    // One clean pass of what every faulted run does, and the clean run after
    // it: every message it leaves is a whole message.
    if (!fresh_run_dir()) {
        ADD_FAILURE() << "cannot copy the starting state";
        return false;
    }
    arrive(0);
    arrive(1);
    RunResult r1 = run_quilt({"MYNET", "/P"}, run_, env(false, "", 0));
    arrive(2);
    RunResult r2 = run_quilt({"MYNET", "/P"}, run_, env(false, "", 0));
    PeekResult ref = peek_run_area();
    if (r1.exit_code != 0 || r2.exit_code != 0 || !ref.error.empty()) {
        ADD_FAILURE() << kind_.area->name << ": the clean runs fail: " << ref.error << "\n" << r1.out << r2.out;
        return false;
    }
    std::map<std::string, int> count;
    for (const PeekMsg& m : ref.msgs) {
        std::string name;
        if (m.subject == "HUB100.UPD received: No errors") name = "OK100";
        if (m.subject == "HUB300.UPD received: No errors") name = "OK300";
        if (m.subject == "HUB200.UPD received: contained ERRORS!") {
            const bool is_new = std::any_of(m.lines.begin(), m.lines.end(),
                                            [](const std::string& l) { return l.find("Hub_New") != std::string::npos; });
            name = is_new ? "ERR200new" : "ERR200old";
        }
        if (m.fattach && m.subject == run_ + "/out/MYNET.LST") name = "SUB";
        if (name.empty()) {
            ADD_FAILURE() << kind_.area->name << ": a clean run wrote an unexpected message: " << m.subject;
            return false;
        }
        auto [it, added] = forms_.emplace(form_of(m), name);
        if (!added && it->second != name) {
            ADD_FAILURE() << kind_.area->name << ": " << name << " and " << it->second << " read the same";
            return false;
        }
        ++count[name];
    }
    const std::map<std::string, int> want = {{"OK100", 2}, {"ERR200old", 1}, {"ERR200new", 1}, {"OK300", 1}, {"SUB", 3}};
    if (count != want || forms_.size() != want.size()) {
        ADD_FAILURE() << kind_.area->name << ": the clean runs leave other messages than expected (" << forms_.size()
                      << " forms)";
        return false;
    }
    area_entries_ = entries(run_ + "/netarea");
    return true;
}

void Sweep::note(const char* call, unsigned long n, const char* stage, const char* check, const std::string& what) {
    std::ostringstream line;
    line << kind_.area->name << " " << call << " N=" << n << " " << mode_ << " [" << check << ", " << stage << "] " << what;
    findings_.push_back(line.str());
}

void Sweep::keep(const char* call, unsigned long n, const char* stage) {
    if (findings_.size() == findings_at_start_ || kept_ >= 6) return;
    ++kept_;
    copy_tree(run_, tmp_.file(std::string("kept-") + call + "-" + std::to_string(n) + "-" + stage));
}

// `left_in` (after the clean run): which updates the faulted run left in
// the inbound; the clean run files those where they belong.
void Sweep::check_updates(const char* call, unsigned long n, const char* stage, const bool* left_in) {
    const bool after_clean = left_in != nullptr;
    const char* const dirs[] = {"in", "upd", "bad"};
    for (std::size_t i = 0; i < 3; ++i) {
        const Part& p = k_parts[i];
        const bool arrived = i < 2 || after_clean;
        int whole = 0;
        std::string where;
        for (const char* d : dirs) {
            auto text = slurp(run_ + "/" + d + "/" + p.name);
            if (!text) continue;
            if (arrived && *text == p.new_text) {
                ++whole;
                where += std::string(" ") + d;
            } else if (*text != p.old_text || p.old_text.empty()) {
                note(call, n, stage, "updates",
                     std::string(p.name) + " in " + d + "/ is neither an update that arrived nor the old one: \"" +
                         short_text(*text) + "\"");
            }
        }
        if (arrived && whole != 1) {
            note(call, n, stage, "updates",
                 std::string(p.name) + " is whole in " + std::to_string(whole) + " places (" + where + " )");
        }
        if (!after_clean) continue;
        if (fs::exists(run_ + "/in/" + p.name)) {
            note(call, n, stage, "updates", std::string(p.name) + " is still in the inbound after the clean run");
        } else if (i == 2 || left_in[i]) {
            const std::string home = (i == 1) ? "bad" : "upd";
            if (slurp(run_ + "/" + home + "/" + p.name) != p.new_text) {
                note(call, n, stage, "updates", std::string(p.name) + " is not filed in " + home + "/ by the clean run");
            }
        }
    }
}

void Sweep::check_config(const char* call, unsigned long n, const char* stage) {
    auto cfg = slurp(run_ + "/quilt.cfg");
    if (!cfg) {
        note(call, n, stage, "config", "quilt.cfg is gone");
    } else if (*cfg != raw_cfg_) {
        note(call, n, stage, "config", "quilt.cfg is not its old text (" + std::to_string(cfg->size()) + " bytes)");
    }
}

Sweep::State Sweep::check_area(const char* call, unsigned long n, const char* stage, const State* before) {
    State st;
    st.area = peek_run_area();
    for (std::size_t i = 0; i < 3; ++i) st.in_left[i] = fs::exists(run_ + "/in/" + k_parts[i].name);
    if (!st.area.error.empty()) {
        note(call, n, stage, "area", "cannot be read: " + st.area.error);
        return st;
    }
    std::map<std::string, int> seen_serials;
    std::multiset<std::string> present;
    for (std::size_t i = 0; i < st.area.msgs.size(); ++i) {
        const PeekMsg& m = st.area.msgs[i];
        const std::string form = form_of(m);
        const std::string name = name_of(form);
        if (name.empty()) {
            note(call, n, stage, "area",
                 "message " + std::to_string(i + 1) + " \"" + m.subject + "\" (" + std::to_string(m.lines.size()) +
                     " lines) is not a whole message");
        } else {
            ++st.counts[name];
        }
        const auto serials = msgid_serials(m);
        if (serials.size() != 1) {
            note(call, n, stage, "msgid",
                 "message " + std::to_string(i + 1) + " has " + std::to_string(serials.size()) + " MSGID lines");
        }
        for (const auto& s : serials) {
            if (++seen_serials[s] == 2) note(call, n, stage, "msgid", "serial " + s + " appears twice");
            present.insert(form + "#" + s);
        }
    }
    // Nothing written before the faulted run is lost.
    for (const PeekMsg& m : template_msgs_) {
        const auto serials = msgid_serials(m);
        const std::string key = form_of(m) + "#" + (serials.empty() ? "" : serials[0]);
        auto it = present.find(key);
        if (it == present.end()) {
            note(call, n, stage, "area", "earlier message \"" + m.subject + "\" is lost");
        } else {
            present.erase(it);
        }
    }
    // The clean run's receipts and submission are in the area: one each
    // for HUB300, for what the faulted run left in the inbound, and one
    // submission.
    if (before != nullptr && before->area.error.empty()) {
        std::map<std::string, int> want = {{"OK300", 1}, {"SUB", 1}, {"OK100", before->in_left[0] ? 1 : 0},
                                           {"ERR200new", before->in_left[1] ? 1 : 0}, {"ERR200old", 0}};
        for (const auto& [name, add] : want) {
            const auto prev = before->counts.find(name);
            const int got = st.counts[name] - (prev == before->counts.end() ? 0 : prev->second);
            if (got != add) {
                note(call, n, stage, "area",
                     "the clean run added " + std::to_string(got) + " " + name + " message(s), not " + std::to_string(add));
            }
        }
        // The updates that arrived for the faulted run got one receipt at
        // most over both runs (the starting state holds one OK100 and one
        // ERR200old).
        for (const auto& [name, start] : {std::pair<std::string, int>{"OK100", 1}, {"ERR200new", 0}}) {
            const int answers = st.counts[name] - start;
            if (answers > 1) {
                note(call, n, stage, "answered",
                     "the update that arrived got " + std::to_string(answers) + " " + name + " messages over both runs");
            }
        }
    }
    return st;
}

// A new segment is whole: its header carries the CRC of its body, and the
// body is every piece in order. A piece that the run logged as unreadable
// may be missing from the segment of a faulted run, as a build leaves out
// a file it cannot open.
void Sweep::check_segment(const char* call, unsigned long n, const char* stage, const std::string& run_log,
                          bool after_clean) {
    auto seg = slurp(run_ + "/out/MYNET.LST");
    if (!seg) {
        note(call, n, stage, "segment", "out/MYNET.LST is gone");
        return;
    }
    if (!after_clean && *seg == old_segment_) return;
    const std::size_t eol = seg->find("\r\n");
    const std::string header = eol == std::string::npos ? *seg : seg->substr(0, eol);
    const std::string body = eol == std::string::npos ? "" : seg->substr(eol + 2);
    const std::string tail = " : " + std::to_string(crc16(body));
    const bool header_ok = header.rfind(";A MyNet Nodelist for ", 0) == 0 && header.size() > tail.size() &&
                           header.compare(header.size() - tail.size(), tail.size(), tail) == 0;
    std::string rest = body;
    for (const Piece& piece : body_pieces()) {
        const std::string whole = piece.text + piece.separator;
        if (rest.compare(0, whole.size(), whole) == 0) {
            rest.erase(0, whole.size());
        } else if (!after_clean && !piece.file.empty() &&
                   run_log.find("Could not open \"" + piece.file + "\": ") != std::string::npos &&
                   rest.compare(0, piece.separator.size(), piece.separator) == 0) {
            rest.erase(0, piece.separator.size());
        } else {
            rest = "?" + rest;  // a piece is cut or out of order
            break;
        }
    }
    if (!header_ok || eol == std::string::npos || !rest.empty()) {
        note(call, n, stage, "segment",
             std::string(after_clean ? "not the new segment" : "neither the old nor a whole new segment") + ": header \"" +
                 short_text(header) + "\", " + std::to_string(seg->size()) + " bytes" +
                 (header_ok ? "" : ", its CRC is not the body's (" + std::to_string(crc16(body)) + ")"));
    }
}

// The state file of a pending submission holds the path of the segment
// the faulted run published; a run that logs the submission as pending has
// written it. The clean run publishes again, submits, and drops it.
void Sweep::check_pending(const char* call, unsigned long n, const char* stage, const std::string& run_log,
                          bool after_clean) {
    const std::string state = run_ + "/mynet.pnd";
    const std::string segment = run_ + "/out/MYNET.LST";
    std::error_code ec;
    const bool there = fs::exists(fs::symlink_status(state, ec));
    if (after_clean) {
        if (there) note(call, n, stage, "pending", "mynet.pnd is still there after the clean run");
        return;
    }
    if (there) {
        const auto text = slurp(state);
        if (text != segment + "\n") {
            note(call, n, stage, "pending",
                 "mynet.pnd does not name the segment: \"" + short_text(text.value_or("(no regular file)")) + "\"");
        }
        if (slurp(segment) == old_segment_) {
            note(call, n, stage, "pending", "a submission is pending, but the run published no new segment");
        }
    }
    const std::string kept = "The submission of \"" + segment + "\" stays pending in \"./mynet.pnd\"\n";
    if (!there && run_log.find(kept) != std::string::npos) {
        note(call, n, stage, "pending", "the log says the submission stays pending, but mynet.pnd is not there");
    }
}

void Sweep::check_leftovers(const char* call, unsigned long n, const char* stage, bool after_clean) {
    // mynet.pnd is the pending check's.
    static const std::set<std::string> root_ok = {"quilt.cfg", "quilt.log", "msgid.dat", "mynet.lck", "mynet.pnd",
                                                  "cpy.txt",   "in/",       "upd/",      "bad/",      "out/",
                                                  "netarea/"};
    std::vector<std::string> stray;
    for (const auto& e : entries(run_)) {
        const std::size_t slash = e.find('/');
        const std::string top = e.substr(0, slash == std::string::npos ? e.size() : slash + 1);
        if (top != e && top != "netarea/") {
            // Inside in/, upd/, bad/, out/.
            const std::string name = e.substr(top.size());
            if (name.empty()) continue;
            const bool upd_name = name == "HUB100.UPD" || name == "HUB200.UPD" || name == "HUB300.UPD";
            bool fine = top == "out/" ? name == "MYNET.LST" : upd_name;
            // A build that fails may leave its work file; the next run
            // writes it anew.
            if (top == "out/" && name == "MYNET.tmp" && !after_clean) fine = true;
            if (!fine) stray.push_back(e);
        } else if (top == e && !root_ok.count(e)) {
            stray.push_back(e);
        }
    }
    for (const auto& e : entries(run_ + "/netarea")) {
        const bool fido_msg = kind_.area->letter == 'F' && e.size() > 4 && e.compare(e.size() - 4, 4, ".msg") == 0 &&
                              std::all_of(e.begin() + static_cast<std::ptrdiff_t>(e.rfind('/') + 1), e.end() - 4,
                                          [](char c) { return c >= '0' && c <= '9'; });
        if (!fido_msg && !area_entries_.count(e)) stray.push_back("netarea/" + e);
    }
    if (!stray.empty()) {
        std::string list;
        for (const auto& s : stray) list += " " + s;
        note(call, n, stage, "leftover", "files left behind:" + list);
    }
}

unsigned long Sweep::sweep() {
    unsigned long faulted_runs = 0;
    for (const char* call : k_calls) {
        for (unsigned long n = 1;; ++n) {
            if (n > k_max_n) {
                note(call, n, "run", "exit", "the run still reaches call " + std::to_string(k_max_n));
                break;
            }
            findings_at_start_ = findings_.size();
            if (!fresh_run_dir()) {
                ADD_FAILURE() << "the starting state is gone from " << template_;
                return faulted_runs;
            }
            arrive(0);
            arrive(1);
            std::error_code ec;
            fs::remove(report_, ec);
            RunResult r = run_quilt({"MYNET", "/P"}, run_, env(true, call, n));
            const std::string report = slurp(report_).value_or("");
            if (report.find("hit ") == std::string::npos) break;  // the run made fewer than N such calls
            ++faulted_runs;

            if (mode_ != "kill") {
                // A read of quilt.cfg that fails ends the run before anything is touched.
                const bool config_lost =
                    r.exit_code == 2 && r.out.find("quilt.cfg: error: the file could not be read to its end") !=
                                            std::string::npos;
                if (r.exit_code != 0 && r.exit_code != 3 && !config_lost) {
                    note(call, n, "faulted run", "exit",
                         "exit code " + std::to_string(r.exit_code) + " (-1: crashed or hung)");
                }
            }
            check_updates(call, n, "faulted run", nullptr);
            check_config(call, n, "faulted run");
            State before = check_area(call, n, "faulted run", nullptr);
            const std::string faulted_log = slurp(run_ + "/quilt.log").value_or("");
            const std::string run_log = faulted_log.substr(std::min(faulted_log.size(), template_log_));
            check_segment(call, n, "faulted run", run_log, false);
            check_pending(call, n, "faulted run", run_log, false);
            if (mode_ != "kill") check_leftovers(call, n, "faulted run", false);
            keep(call, n, "faulted");

            findings_at_start_ = findings_.size();
            const std::size_t log_at = slurp(run_ + "/quilt.log").value_or("").size();
            arrive(2);
            RunResult clean = run_quilt({"MYNET", "/P"}, run_, env(false, "", 0));
            if (clean.exit_code != 0) {
                note(call, n, "clean run", "exit", "exit code " + std::to_string(clean.exit_code));
            }
            const std::string log = slurp(run_ + "/quilt.log").value_or("");
            if (log.size() > log_at) {
                const std::size_t bad = log.find("Couldn't", log_at);
                if (bad != std::string::npos) {
                    note(call, n, "clean run", "area",
                         "the clean run logs: " + short_text(log.substr(bad, log.find('\n', bad) - bad)));
                }
            }
            check_updates(call, n, "clean run", before.in_left);
            check_config(call, n, "clean run");
            check_area(call, n, "clean run", &before);
            check_segment(call, n, "clean run", "", true);
            check_pending(call, n, "clean run", "", true);
            check_leftovers(call, n, "clean run", true);
            keep(call, n, "clean");
        }
    }
    return faulted_runs;
}

// ---- The tests --------------------------------------------------------------

struct SweepCase {
    const Kind* kind;
    const char* mode;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.kind->area->name << " " << c.mode; }

class FaultSweepTest : public ::testing::TestWithParam<SweepCase> {
protected:
    TempDir dir_;
};

TEST_P(FaultSweepTest, EveryCallFailedOrKilledLosesNothing) {
    const SweepCase& c = GetParam();
    Sweep sweep(*c.kind, c.mode, dir_);
    ASSERT_TRUE(sweep.prepare());
    const unsigned long runs = sweep.sweep();
    EXPECT_GT(runs, 0u) << "no call was ever reached";
    RecordProperty("faulted_runs", static_cast<int>(runs));
    const auto& found = sweep.findings();
    if (found.empty()) return;

    std::map<std::string, int> per_check;
    for (const auto& f : found) ++per_check[f.substr(f.find('[') + 1, f.find(',', f.find('[')) - f.find('[') - 1)];
    std::ostringstream msg;
    msg << found.size() << " findings in " << runs << " faulted runs (";
    for (const auto& [check, count] : per_check) msg << " " << check << ": " << count;
    msg << " ). Reproduce one with: QUILT=<dir> LD_PRELOAD=" << QUILT_FAULTINJECT_LIB
        << " FAULTINJ_CALL=<call> FAULTINJ_N=<N> FAULTINJ_MODE=" << c.mode
        << (c.kind->whole_run ? "" : " FAULTINJ_PATH=netarea") << " quilt MYNET /P\n";
    const std::size_t shown = std::min<std::size_t>(found.size(), 300);
    for (std::size_t i = 0; i < shown; ++i) msg << found[i] << "\n";
    if (shown < found.size()) msg << "... and " << found.size() - shown << " more\n";
    ADD_FAILURE() << msg.str();
}

std::vector<SweepCase> all_cases() {
    std::vector<SweepCase> out;
    for (const Kind& k : k_kinds) {
        for (const char* mode : {"enospc", "eio", "kill"}) out.push_back({&k, mode});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(AllKinds, FaultSweepTest, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<SweepCase>& param_info) {
                             return std::string(param_info.param.kind->area->name) + "_" + param_info.param.mode;
                         });

}  // namespace
}  // namespace quilt::testing
