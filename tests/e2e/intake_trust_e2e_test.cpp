// What the intake tells the coordinators of the parts, and when: an update
// is answered only once it is filed, and only once; an update without a
// single entry line is rejected; a symbolic link under an update's name is
// never read.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "app/archive.h"
#include "e2e_fixture.h"

namespace quilt::testing {
namespace {

namespace fs = std::filesystem;

const char* const kClean =
    "Hub,100,Hub_Hundred,Town,Ann,1-555-0100,9600,CM\r\n,101,Node,Town,Bob,1-2-3,2400\r\n";
const char* const kFaulty = "Hubb,100,Sys,Town,Op,1-2-3,9600,CM\r\n";

const char* const kOk = "HUB100.UPD received: No errors";
const char* const kErrors = "HUB100.UPD received: contained ERRORS!";

class IntakeTrustE2eTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        fs::create_directories(path("tmp"));
    }
    void configure_part(const Keys& more = {}) {
        Keys keys = {{"OutFile", "MYNET"}, {"NotifyErr", "yes"}, {"NotifyOk", "yes"},
                     {"File", "Hub,100,HUB100.UPD,2:240/100"}};
        keys.insert(keys.end(), more.begin(), more.end());
        configure(keys);
    }
    // A run that only takes the updates, unpacking zipped ones below tmp/.
    RunResult take() {
        return run_quilt({"MYNET", "/T"}, dir_.path(),
                         {{"QUILT", dir_.path()}, {"MSGID", ""}, {"TMPDIR", path("tmp")}});
    }
    std::vector<std::string> subjects() {
        std::vector<std::string> out;
        for (const RawFidoMsg& m : messages()) out.push_back(m.subject);
        return out;
    }
    // The log lines from byte `from` on, without their stamps, each after
    // its level mark: "! Could not ...".
    std::vector<std::string> log_lines(std::size_t from = 0) const {
        std::vector<std::string> out;
        const std::string all = log();
        const std::regex stamp("^(.) .* QUILT (.*)$");
        for (std::size_t at = from; at < all.size();) {
            std::size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(at, end - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::smatch m;
            if (std::regex_match(line, m, stamp)) out.push_back(m[1].str() + " " + m[2].str());
            at = end + 1;
        }
        return out;
    }
    std::size_t count_lines(const std::regex& rx, std::size_t from = 0) const {
        std::size_t n = 0;
        for (const std::string& l : log_lines(from)) n += std::regex_match(l, rx) ? 1 : 0;
        return n;
    }
    std::size_t log_size() const { return exists(path("quilt.log")) ? log().size() : 0; }
    // Empties what a case of a table leaves.
    void reset() {
        for (const char* d : {"in", "upd", "bad", "netmail", "tmp"}) {
            fs::remove_all(path(d));
            fs::create_directories(path(d));
        }
        fs::remove(path("msgid.dat"));
    }
    // The ZIP archive `zip` holding `text` as HUB100.UPD.
    void make_zipped(const std::string& zip, const std::string& text) {
        const std::string scratch = path("zipsrc");
        fs::create_directories(scratch);
        write_file(scratch + "/HUB100.UPD", text);
        const TZipResult z = write_zip(scratch + "/HUB100.UPD", zip);
        ASSERT_TRUE(z.ok) << z.error;
        fs::remove_all(scratch);
    }
};

// Filing fails (a directory has taken the name the update is to be filed
// under): the update is not answered, stays in the inbound as it came, the
// log names the reason on one line, and the run ends as one that left a step
// undone. Once the obstacle is gone, the next run files the update and
// answers it: one receipt over both runs. A zipped update whose archive
// alone cannot be filed is answered at once, for the update is filed; the
// next run files the archive beside it and answers nothing again.
TEST_F(IntakeTrustE2eTest, UpdateIsAnsweredOnlyOnceItIsFiled) {
    struct Case {
        const char* what;
        const char* inbound;   // the name it arrives under
        bool zipped;
        const char* text;
        const char* obstacle;  // a directory under the name it is filed under
        const char* subject;
        bool answered_first;   // the first run answers it
        const char* filed;     // where it is at the end
    };
    const Case cases[] = {
        {"accepted", "in/HUB100.UPD", false, kClean, "upd/HUB100.UPD", kOk, false, "upd"},
        {"rejected", "in/HUB100.UPD", false, kFaulty, "bad/HUB100.UPD", kErrors, false, "bad"},
        {"zipped, accepted", "in/HUB100.ZPD", true, kClean, "upd/HUB100.UPD", kOk, false, "upd"},
        {"zipped, rejected", "in/HUB100.ZPD", true, kFaulty, "bad/HUB100.UPD", kErrors, false,
         "bad"},
        {"zipped, the archive's name taken", "in/HUB100.ZPD", true, kClean, "upd/HUB100.ZPD", kOk,
         true, "upd"},
    };
    configure_part();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        if (c.zipped) {
            make_zipped(path(c.inbound), c.text);
        } else {
            write_file(path(c.inbound), c.text);
        }
        const std::string arrived = read_file(path(c.inbound));
        fs::create_directories(path(std::string(c.obstacle) + "/inside"));
        const std::size_t log_at = log_size();

        const RunResult first = take();
        EXPECT_EQ(first.exit_code, 3) << first.out;
        EXPECT_EQ(subjects(), c.answered_first ? std::vector<std::string>{c.subject}
                                               : std::vector<std::string>{});
        EXPECT_TRUE(read_file(path(c.inbound)) == arrived);
        EXPECT_TRUE(fs::is_directory(path(c.obstacle)));
        // One level-1 line that says what could not be moved where, and why
        // (a zipped update is moved from where it was unpacked).
        const std::string source =
            c.zipped && !c.answered_first ? "[^\"]*/HUB100.UPD" : c.inbound;
        const std::regex could_not("! Could not move \"" + source + "\" to \"" + c.obstacle +
                                   "\": [a-z].*");
        EXPECT_EQ(count_lines(could_not, log_at), 1u) << log().substr(log_at);
        EXPECT_EQ(count_lines(std::regex("[!+:] to \".*"), log_at), 0u) << log().substr(log_at);

        fs::remove_all(path(c.obstacle));
        const RunResult second = take();
        EXPECT_EQ(second.exit_code, 0) << second.out;
        EXPECT_FALSE(fs::exists(fs::symlink_status(path(c.inbound))));
        EXPECT_EQ(read_file(path(std::string(c.filed) + "/HUB100.UPD")), c.text);
        if (c.zipped) {
            EXPECT_TRUE(read_file(path(std::string(c.filed) + "/HUB100.ZPD")) == arrived);
        }
        EXPECT_EQ(subjects(), std::vector<std::string>{c.subject});

        // Nothing further happens in a third run.
        const RunResult third = take();
        EXPECT_EQ(third.exit_code, 0) << third.out;
        EXPECT_EQ(subjects(), std::vector<std::string>{c.subject});
    }
}

// An update holding no entry line at all (nothing, only empty lines, only
// comments) would take its part out of the segment: it is rejected under
// both rule sets, with one finding after its last line, and no other error.
TEST_F(IntakeTrustE2eTest, UpdateWithoutAnEntryLineIsRejected) {
    struct Case {
        const char* what;
        std::string text;
        int lines;
    };
    const Case cases[] = {
        {"zero bytes", "", 0},
        {"empty lines only", "\r\n\r\n\r\n", 3},
        {"comments only", ";S Hub 100 of MyNet\r\n;A no nodes this week\r\n", 2},
    };
    for (const bool fts5000 : {false, true}) {
        configure_part({{"Standard", fts5000 ? "FTS5000" : k_omit}});
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(fts5000 ? "FTS5000, " : "classic, ") + c.what);
            reset();
            write_file(path("in/HUB100.UPD"), c.text);

            const RunResult r = take();
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_FALSE(exists(path("in/HUB100.UPD")));
            EXPECT_FALSE(exists(path("upd/HUB100.UPD")));
            EXPECT_EQ(read_file(path("bad/HUB100.UPD")), c.text);
            const std::vector<RawFidoMsg> msgs = messages();
            ASSERT_EQ(msgs.size(), 1u);
            EXPECT_EQ(msgs[0].subject, kErrors);
            const std::vector<std::string>& lines = msgs[0].lines;
            const std::string where = "Line " + std::to_string(c.lines + 1) + " > ";
            const auto at = std::find(lines.begin(), lines.end(), where);
            ASSERT_NE(at, lines.end()) << "no \"" << where << "\" in the receipt";
            ASSERT_NE(at + 1, lines.end());
            EXPECT_EQ(*(at + 1), "Error: Update holds no entry line");
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("Error: ", 0) == 0; }),
                      1);
        }
    }
}

// A symbolic link under a part's update name, plain or zipped, is never
// followed, wherever it points: to a file of secrets outside the inbound,
// to an archive holding a clean update, or to the update filed before. It is
// named in the log and left in place; nothing is read through it, answered
// or filed, and what it points to stays as it was.
TEST_F(IntakeTrustE2eTest, SymbolicLinksAreNeverFollowed) {
    const std::string secret = "root:x:0:0:secret line one\r\nuser:x:1000:1000:secret line two\r\n";
    struct Case {
        const char* what;
        const char* name;    // the link in the inbound
        const char* target;  // what it points to
    };
    const Case cases[] = {
        {"to a file outside the inbound", "in/HUB100.UPD", "secret.txt"},
        {"to an archive outside the inbound", "in/HUB100.ZPD", "outside.zpd"},
        {"zipped name, to the filed update", "in/HUB100.UPD.zip", "upd/HUB100.UPD"},
        {"to the filed update", "in/HUB100.UPD", "upd/HUB100.UPD"},
        {"to the rejected update", "in/HUB100.UPD", "bad/HUB100.UPD"},
    };
    configure_part();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        write_file(path("secret.txt"), secret);
        make_zipped(path("outside.zpd"), kClean);
        write_file(path("upd/HUB100.UPD"), kClean);
        write_file(path("bad/HUB100.UPD"), kFaulty);
        const std::string target_bytes = read_file(path(c.target));
        fs::create_symlink(path(c.target), path(c.name));
        const std::size_t log_at = log_size();

        const RunResult r = take();
        EXPECT_EQ(r.exit_code, 0) << r.out;
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(path(c.name), ec), fs::path(path(c.target))) << ec.message();
        EXPECT_EQ(fs::symlink_status(path(c.target)).type(), fs::file_type::regular);
        EXPECT_TRUE(read_file(path(c.target)) == target_bytes);
        EXPECT_EQ(read_file(path("upd/HUB100.UPD")), kClean);
        EXPECT_EQ(read_file(path("bad/HUB100.UPD")), kFaulty);
        EXPECT_TRUE(fs::is_empty(path("tmp")));
        EXPECT_EQ(subjects(), std::vector<std::string>{});
        EXPECT_EQ(count_lines(std::regex("! Not a regular file: \"" + std::string(c.name) +
                                         "\"; left where it is"),
                              log_at),
                  1u)
            << log().substr(log_at);
        EXPECT_EQ(log().find("secret line"), std::string::npos);
        EXPECT_EQ(log().find("Found", log_at), std::string::npos) << log().substr(log_at);
    }
}

}  // namespace
}  // namespace quilt::testing
