// `quilt --check` from end to end: the same findings as the intake's ERROR
// receipt on the same files, under both rule sets and with every kind of
// finding; its exit statuses; standard input.
#include <filesystem>
#include <map>
#include <regex>

#include "e2e_fixture.h"

namespace quilt::testing {
namespace {

// Under the classic rules, with ALLOWFLAGS IRD: every finding those rules
// know (the end-of-file character has a file of its own below). The
// byte-order mark on line 1 is no part of the line.
const std::string kClassic = std::string(
    "\xEF\xBB\xBF;S classic update\r\n"
    "Bogus,1,Sys,Town,Op,1-2-3,9600,CM\r\n"       // 2 invalid type
    ",,Sys,Town,Op,1-2-3,9600,CM\r\n"             // 3 empty address
    ",x1,Sys,Town,Op,1-2-3,9600,CM\n"             // 4 invalid address (LF alone)
    ",4,,,,,\r\n"                                 // 5 empty name, location, sysop, phone, speed
    ",5,Sys,Town,Op,1-2-3,9600,CM,,XA\r\n"        // 6 empty flag
    ",6,Sys,Town,Op,1-2-ABC,9600,CM\r\n"          // 7 invalid phone number
    ",7,Sys,Town,Op,1-2-3,14400,CM\r\n"           // 8 invalid speed
    ",8,Sys,Town,Op,1-2-3,9600,CM,ZZZ,ird:x\r\n"  // 9 invalid flag; IRD allowed
    "\r\n"                                        // 10 empty line
    ";X bad comment\r\n"                          // 11 invalid comment type
    "Pvt,9,Sys,Town,Op,anything goes,9600,CM\r\n");

// Under the current standard, with ALLOWFLAGS IRD, ALLOWBAUD 300,9600,33600,
// as the update of net 123: every finding of those rules.
const std::string kStandard = std::string(
    ";S standard update\r\n"
    "Host,124,Net,Town,Op,1-2-3,9600,CM\r\n"  // 2 not the part's own entry
    "Bogus,1,Sys,Town,Op,1-2-3,9600,CM\r\n"   // 3 invalid type
    ",,Sys,Town,Op,1-2-3,9600,CM\r\n"         // 4 empty address
    ",0,Sys,Town,Op,1-2-3,9600,CM\r\n"        // 5 invalid number
    ",4,,,,,\r\n"                             // 6 empty name, location, sysop, phone, speed
    ",5,Sys,Town,Op,1-2-3,9600,CM,,XA\r\n"    // 7 empty flag
    ",6,Sys,Town,Op,123,9600,CM\r\n"          // 8 invalid phone number (one part)
    ",7,Sys,Town,Op,1-2-3,14400,CM\r\n"       // 9 a speed of the standard, not allowed here
    ",8,Sys,Town,Op,1-2-3,33600,INA,IRD:x,IBN:99999\r\n"  // 10 two invalid flags
    ",8,Sys,Town,Op,1-2-3,300,CM\r\n"         // 11 duplicate number
    "\r\n"                                    // 12 empty line
    ";Q\r\n"                                  // 13 invalid comment type
    ",9,Sys,Town,Op,1-2-3,9600,CM,U," + std::string(150, 'x') + "\r\n"  // 14 too long
    ",10,Sys,Town,Op,1-2-3,9600,Q") + std::string(1, '\0') + "Q\r\n";   // 15 a byte 0

// A file whose first byte ends it: it holds no entry line, which is
// reported after its last line under both rule sets.
const std::string kEof = "\x1A;S never read\r\n";

const std::vector<std::string> kClassicFindings = {
    "2: error: Invalid type: \"BOGUS\"",
    "3: error: Empty address",
    "4: error: Invalid address: \"x1\"",
    "5: warning: Empty systemname",
    "5: warning: Empty location",
    "5: warning: Empty SysOp-name",
    "5: error: Empty phonenumber",
    "5: error: Empty baudrate",
    "6: error: Empty flag",
    "7: error: Invalid phonenumber: \"1-2-ABC\"",
    "8: error: Invalid baudrate: \"14400\"",
    "9: error: Invalid flag: \"ZZZ\"",
    "10: warning: empty line",
    "11: warning: Invalid comment-type: \"X\"",
};
const std::vector<std::string> kStandardFindings = {
    "2: error: Expected \"Host,123\"",
    "3: error: Invalid type: \"BOGUS\"",
    "4: error: Empty address",
    "5: error: Invalid address: \"0\"",
    "6: warning: Empty systemname",
    "6: warning: Empty location",
    "6: warning: Empty SysOp-name",
    "6: error: Empty phonenumber",
    "6: error: Empty baudrate",
    "7: error: Empty flag",
    "8: error: Invalid phonenumber: \"123\"",
    "9: error: Invalid baudrate: \"14400\"",
    "10: error: Invalid flag: \"INA\"",
    "10: error: Invalid flag: \"IBN:99999\"",
    "11: error: Duplicate number: \"8\"",
    "12: warning: empty line",
    "13: warning: Invalid comment-type: \"Q\"",
    "14: warning: Line longer than 157 characters",
    "15: error: Invalid flag: \"Q?Q\"",
};

class CheckE2eTest : public E2eTest {
protected:
    // The findings of the ERROR receipt for `upd`, as "LINE: error: TEXT".
    std::vector<std::string> receipt_findings(const std::string& upd) {
        std::vector<std::string> out;
        const std::regex line_rx("^Line ([0-9]+) > ");
        bool seen = false;
        for (int n : fido_numbers(path("netmail"))) {
            RawFidoMsg m;
            EXPECT_TRUE(read_raw_fido(path("netmail/" + std::to_string(n) + ".msg"), m));
            if (m.subject != upd + " received: contained ERRORS!") continue;
            EXPECT_FALSE(seen) << "two receipts for " << upd;
            seen = true;
            for (std::size_t i = 0; i + 1 < m.lines.size(); ++i) {
                std::smatch match;
                if (!std::regex_search(m.lines[i], match, line_rx)) continue;
                std::string text = m.lines[i + 1];
                for (const auto& [word, kind] : {std::pair{"Error: ", "error: "},
                                                 std::pair{"Warning: ", "warning: "}}) {
                    if (text.rfind(word, 0) == 0) text = kind + text.substr(std::string(word).size());
                }
                out.push_back(match[1].str() + ": " + text);
            }
        }
        EXPECT_TRUE(seen) << "no ERROR receipt for " << upd;
        return out;
    }

    // The findings `quilt --check` prints for the file `name`, as
    // "LINE: error: TEXT", and its summary line.
    static std::vector<std::string> check_findings(const RunResult& r, const std::string& name,
                                                   std::string* summary = nullptr) {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < r.out.size()) {
            const std::size_t end = r.out.find('\n', at);
            const std::string line = r.out.substr(at, end - at);
            at = end == std::string::npos ? r.out.size() : end + 1;
            if (line.rfind(name + ":", 0) != 0) {
                ADD_FAILURE() << "stray output line: " << line;
                continue;
            }
            const std::string rest = line.substr(name.size() + 1);
            if (rest.rfind(' ', 0) == 0) {
                if (summary != nullptr) *summary = rest.substr(1);
            } else {
                out.push_back(rest);
            }
        }
        return out;
    }

    // Runs the intake over `files` (name, contents, part entry) with the
    // segment keys `keys`, then `quilt --check` with `switches` on a copy of
    // each, and compares the findings one to one; returns the checker's.
    struct TPart {
        std::string name, text, file_entry, check_entry;
        int exit_code;
    };
    std::map<std::string, std::vector<std::string>> compare(
        const Keys& keys, const std::vector<std::string>& switches,
        const std::vector<TPart>& parts) {
        Keys segment = {{"OutFile", "MYNET"}, {"NotifyErr", "yes"}, {"NotifyOk", "yes"}};
        segment.insert(segment.end(), keys.begin(), keys.end());
        for (const TPart& p : parts) {
            segment.emplace_back("File", p.file_entry);
            write_file(path("in/" + p.name), p.text);
            write_file(path(p.name), p.text);
        }
        configure(segment);
        const RunResult intake = run({"MYNET", "/T"});
        EXPECT_EQ(intake.exit_code, 0) << intake.out;
        std::map<std::string, std::vector<std::string>> found;
        for (const TPart& p : parts) {
            SCOPED_TRACE(p.name);
            // Errors reject an update at the intake, warnings do not.
            EXPECT_TRUE(exists(path((p.exit_code == 2 ? "bad/" : "upd/") + p.name)));
            std::vector<std::string> args = {"--check", p.name};
            args.insert(args.end(), switches.begin(), switches.end());
            if (!p.check_entry.empty()) args.insert(args.end(), {"--entry", p.check_entry});
            const RunResult check = run(args);
            EXPECT_EQ(check.exit_code, p.exit_code) << check.out;
            found[p.name] = check_findings(check, p.name);
            EXPECT_EQ(found[p.name], receipt_findings(p.name));
        }
        return found;
    }
};

TEST_F(CheckE2eTest, SameFindingsAsTheIntakeUnderTheClassicRules) {
    // Comment lines of 64 bytes, one more than 16 MiB hold.
    std::string big;
    const std::string comment = ";S " + std::string(59, 'c') + "\r\n";
    while (big.size() <= std::size_t{16} * 1024 * 1024) big += comment;
    const auto found = compare({{"AllowFlags", "IRD"}}, {"--allowflags", "ird"},
                               {{"NET123.UPD", kClassic, "Net,123,NET123.UPD,2:123/0", "", 2},
                                {"HUB100.UPD", kEof, "Hub,100,HUB100.UPD,2:240/100", "", 2},
                                {"HUB200.UPD", big, "Hub,200,HUB200.UPD,2:240/200", "", 2}});
    EXPECT_EQ(found.at("NET123.UPD"), kClassicFindings);
    EXPECT_EQ(found.at("HUB100.UPD"),
              (std::vector<std::string>{"1: warning: EOF-character (#26/#$19) found",
                                        "2: error: Update holds no entry line"}));
    ASSERT_EQ(found.at("HUB200.UPD").size(), 1u);
    EXPECT_NE(found.at("HUB200.UPD")[0].find(": error: Update larger than 16 MiB"), std::string::npos);
}

TEST_F(CheckE2eTest, SameFindingsAsTheIntakeUnderTheStandard) {
    const auto found = compare(
        {{"Standard", "FTS5000"}, {"AllowFlags", "IRD"}, {"AllowBaud", "300,9600,33600"}},
        {"--standard", "fts5000", "--allowflags", "IRD", "--allowbaud", "300,9600,33600"},
        {{"NET123.UPD", kStandard, "Net,123,NET123.UPD,2:123/0", "Host,123", 2},
         {"HUB100.UPD", kEof, "Hub,100,HUB100.UPD,2:240/100", "hub,100", 2}});
    EXPECT_EQ(found.at("NET123.UPD"), kStandardFindings);
    EXPECT_EQ(found.at("HUB100.UPD"),
              (std::vector<std::string>{"1: warning: EOF-character (#26/#$19) found",
                                        "2: error: Update holds no entry line"}));
}

// A real list of a zone, by both rule sets: hundreds of findings, the same
// from both.
TEST_F(CheckE2eTest, SameFindingsAsTheIntakeOnARealList) {
    const std::string list = read_file(QUILT_SOURCE_DIR "/tests/data/nodelist/tqwnet.233");
    const std::string entry = "Zone,1337,TQWNET.233,1337:1/0";
    for (const bool standard : {false, true}) {
        SCOPED_TRACE(standard);
        for (const char* d : {"netmail", "bad"}) {
            std::filesystem::remove_all(path(d));
            std::filesystem::create_directories(path(d));
        }
        const auto found = compare(standard ? Keys{{"Standard", "FTS5000"}} : Keys{},
                                   standard ? std::vector<std::string>{"--standard", "FTS-5000"}
                                            : std::vector<std::string>{},
                                   {{"TQWNET.233", list, entry, "Zone,1337", 2}});
        EXPECT_EQ(found.at("TQWNET.233").size(), standard ? 162u : 653u);
    }
}

// Runs `quilt --check -` (and `switches`) through the shell with `redirect`
// feeding its standard input.
RunResult check_stdin(const std::string& cwd, const std::string& redirect,
                      const std::string& switches = "") {
    return run_program("/bin/sh", {"-c", redirect + " \"$0\" --check - " + switches, QUILT_BINARY},
                       cwd);
}

TEST_F(CheckE2eTest, ExitStatuses) {
    write_file(path("clean.upd"), "Host,123,Net,Town,Op,1-2-3,9600,CM\r\n,1,Sys,Town,Op,1-2-3,2400,XA\r\n");
    write_file(path("warn.upd"), "Host,123,Net,Town,Op,1-2-3,9600,CM\r\n;X\r\n");
    write_file(path("errors.upd"), "Host,123,Net,Town,Op,1-2-3,9600,CM\r\n,1,Sys,Town,Op,1-2-3,2400,XYZ\r\n");
    std::filesystem::create_directories(path("adir"));
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* output;  // a line of the output
    };
    const Case cases[] = {
        {{"--check", "clean.upd"}, 0, "clean.upd: 0 errors, 0 warnings\n"},
        {{"--check=clean.upd", "--standard=FTS5000", "--entry=Host,123"}, 0, "clean.upd: 0 errors"},
        {{"--check", "warn.upd"}, 1, "warn.upd: 0 errors, 1 warning\n"},
        {{"--check", "errors.upd"}, 2, "errors.upd: 1 error, 0 warnings\n"},
        // The entry is checked only when it is named, and only by the standard.
        {{"--check", "clean.upd", "--standard", "fts5000", "--entry", "Hub,7"}, 2,
         "clean.upd:1: error: Expected \"Hub,7\"\n"},
        {{"--check", "clean.upd", "--entry", "Hub,7"}, 0, "clean.upd: 0 errors"},
        {{"--standard", "classic", "--check", "errors.upd", "--allowflags", "xyz"}, 0,
         "errors.upd: 0 errors"},
        {{"--check", "missing.upd"}, 3, "Could not open \"missing.upd\"!\n"},
        {{"--check", "adir"}, 3, "Could not open \"adir\"!\n"},
        {{"--check"}, 64, "Switch --check needs a value\n"},
        {{"--check", "clean.upd", "--frobnicate"}, 64, "Unknown switch: \"--frobnicate\"\n"},
        {{"--check", "clean.upd", "extra"}, 64, "Unexpected argument: \"extra\"\n"},
        {{"--check", "clean.upd", "--check", "warn.upd"}, 64, "Switch --check given twice\n"},
        {{"--check", "clean.upd", "--standard", "fts5001"}, 64, "Invalid --standard: \"fts5001\""},
        {{"--check", "clean.upd", "--entry", "Node,5"}, 64, "Invalid --entry: \"Node,5\""},
        {{"--check", "clean.upd", "--entry", "Host,0"}, 64, "Invalid --entry: \"Host,0\""},
        {{"--check", "--help"}, 0, "Usage: quilt --check FILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " " + std::to_string(c.args.size()) : c.args[0]);
        const RunResult r = run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
        EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
    }
    // No configuration was read or written, and no log was opened.
    EXPECT_FALSE(exists(path("quilt.cfg")));
    EXPECT_FALSE(exists(path("quilt.log")));
}

TEST_F(CheckE2eTest, StandardInput) {
    write_file(path("net.upd"), kStandard);
    const std::string switches = "--standard fts5000 --allowflags IRD --allowbaud 300,9600,33600";
    // From a pipe and from a redirected file: the findings of the file, named <stdin>.
    for (const std::string redirect : {"cat net.upd |", "exec < net.upd;"}) {
        SCOPED_TRACE(redirect);
        const RunResult r = check_stdin(path(""), redirect, switches + " --entry Host,123");
        EXPECT_EQ(r.exit_code, 2) << r.out;
        std::string summary;
        EXPECT_EQ(check_findings(r, "<stdin>", &summary), kStandardFindings);
        EXPECT_EQ(summary, "13 errors, 6 warnings");
    }
    // Empty input holds no entry line, under both rule sets.
    for (const std::string rules : {"", "--standard fts5000"}) {
        SCOPED_TRACE(rules);
        const RunResult empty = check_stdin(path(""), "exec < /dev/null;", rules);
        EXPECT_EQ(empty.exit_code, 2) << empty.out;
        EXPECT_EQ(empty.out,
                  "<stdin>:1: error: Update holds no entry line\n<stdin>: 1 error, 0 warnings\n");
    }
    // A directory on standard input opens but cannot be read.
    std::filesystem::create_directories(path("adir"));
    const RunResult dir = check_stdin(path(""), "exec < adir;");
    EXPECT_EQ(dir.exit_code, 3) << dir.out;
    EXPECT_EQ(dir.out, "Could not read \"<stdin>\"!\n");
}

}  // namespace
}  // namespace quilt::testing
