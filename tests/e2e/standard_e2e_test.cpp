// The rule set key STANDARD and the flags key ALLOWFLAGS from end to end:
// updates checked by the current standard, the part's own entry, duplicate
// numbers, clean input under both rule sets, and a key value that cannot be
// used.
#include <algorithm>
#include <filesystem>
#include <map>

#include "e2e_fixture.h"

namespace quilt::testing {
namespace {

class StandardE2eTest : public E2eTest {
protected:
    // One NET part (123) and one HUB part (100), receipts on, and `keys`.
    void configure_parts(const Keys& keys) {
        Keys segment = {{"OutFile", "MYNET"}, {"NotifyErr", "yes"}, {"NotifyOk", "yes"}};
        segment.insert(segment.end(), keys.begin(), keys.end());
        segment.emplace_back("File", "Net,123,NET123.UPD,2:123/0");
        segment.emplace_back("File", "Hub,100,HUB100.UPD,2:240/100");
        configure(segment);
    }
    // The findings of an ERROR receipt: its "Line n > ..." lines each with
    // the text that follows.
    static std::vector<std::pair<std::string, std::string>> findings(const RawFidoMsg& m) {
        std::vector<std::pair<std::string, std::string>> out;
        for (std::size_t i = 0; i + 1 < m.lines.size(); ++i) {
            if (m.lines[i].rfind("Line ", 0) == 0) out.emplace_back(m.lines[i], m.lines[i + 1]);
        }
        return out;
    }
};

const char* const kNet123 =
    "Host,123,Net_123,Town,Ann,49-30-1234567,33600,CM,IBN,INA:net123.example.org\r\n"
    ",1,Node_One,Town,Bob,-Unpublished-,9600,ITN:2323,INA:[2001:db8::1],IEM:bob@example.org\r\n"
    "Pvt,2,Node_Two,Town,Cy,-Unpublished-,300,IBN:24555,INA:192.0.2.7,U,anything\r\n";

// A list that every coordinator sends today: accepted under the standard,
// rejected under the classic rules.
TEST_F(StandardE2eTest, TodaysUpdateIsAcceptedUnderTheStandardOnly) {
    configure_parts({{"Standard", "FTS5000"}});
    write_file(path("in/NET123.UPD"), kNet123);
    ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
    EXPECT_EQ(read_file(path("upd/NET123.UPD")), kNet123);
    auto msgs = messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].subject, "NET123.UPD received: No errors");

    configure_parts({});
    write_file(path("in/NET123.UPD"), kNet123);
    ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
    EXPECT_EQ(read_file(path("bad/NET123.UPD")), kNet123);
}

// A part that sends another part's list hears of it, and the list is not
// taken; a repeated number is an error of its own.
TEST_F(StandardE2eTest, WrongEntryAndDuplicateNumbersAreRejected) {
    configure_parts({{"Standard", "fts-5000"}});
    const std::string wrong =
        ";S the list of net 124\r\n"
        "Host,124,Net_124,Town,Ann,49-30-1,9600,CM\r\n"
        ",1,Node,Town,Bob,49-30-2,9600,CM\r\n";
    const std::string duplicate =
        "Hub,100,Hub_100,Town,Dee,49-30-3,9600,CM\r\n"
        ",101,Node,Town,Eve,49-30-4,9600,CM\r\n"
        ",101,Node,Town,Fay,49-30-5,9600,CM\r\n";
    write_file(path("in/NET123.UPD"), wrong);
    write_file(path("in/HUB100.UPD"), duplicate);
    ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
    EXPECT_EQ(read_file(path("bad/NET123.UPD")), wrong);
    EXPECT_EQ(read_file(path("bad/HUB100.UPD")), duplicate);
    auto msgs = messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].subject, "NET123.UPD received: contained ERRORS!");
    EXPECT_EQ(findings(msgs[0]),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Line 2 > Host,124,Net_124,Town,Ann,49-30-1,9600,CM",
                   "Error: Expected \"Host,123\""},
              }));
    EXPECT_EQ(findings(msgs[1]),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Line 3 > ,101,Node,Town,Fay,49-30-5,9600,CM",
                   "Error: Duplicate number: \"101\""},
              }));
}

// An update without a single data line holds no entry at all, the part's
// own included: one finding, after its last line, says so.
TEST_F(StandardE2eTest, UpdateWithoutDataLinesHoldsNoEntry) {
    configure_parts({{"Standard", "FTS5000"}});
    write_file(path("in/HUB100.UPD"), ";S nothing to say\r\n");
    ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
    EXPECT_TRUE(exists(path("bad/HUB100.UPD")));
    auto msgs = messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(findings(msgs[0]), (std::vector<std::pair<std::string, std::string>>{
                                     {"Line 2 > ", "Error: Update holds no entry line"}}));
}

// A byte-order mark and lines ending in LF alone pass under both rule sets,
// and the filed update keeps its bytes.
TEST_F(StandardE2eTest, ByteOrderMarkAndBareLineFeedsUnderBothRuleSets) {
    const std::string update =
        "\xEF\xBB\xBFHub,100,Hub_100,Town,Dee,1-555-0100,9600,CM,XA\n"
        ",101,Node,Town,Eve,1-555-0101,2400,XA\n";
    for (const Keys& keys : {Keys{}, Keys{{"Standard", "FTS5000"}}}) {
        SCOPED_TRACE(keys.empty() ? "classic rules" : "standard");
        std::filesystem::remove_all(path("netmail"));
        std::filesystem::create_directories(path("netmail"));
        configure_parts(keys);
        write_file(path("in/HUB100.UPD"), update);
        RunResult r = run({"MYNET", "/T"});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(read_file(path("upd/HUB100.UPD")), update);
        auto msgs = messages();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].subject, "HUB100.UPD received: No errors");
    }
}

TEST_F(StandardE2eTest, AllowFlagsUnderBothRuleSets) {
    const std::string update =
        "Hub,100,Hub_100,Town,Dee,1-555-0100,9600,CM,IRD,nc:2\r\n"
        ",101,Node,Town,Eve,1-555-0101,2400,XA,BND,XYZ\r\n";
    for (const Keys& keys : {Keys{{"AllowFlags", "IRD, NC, BND"}},
                             Keys{{"Standard", "FTS5000"}, {"AllowFlags", "ird,nc,bnd"}}}) {
        SCOPED_TRACE(keys.size() == 1 ? "classic rules" : "standard");
        std::filesystem::remove_all(path("netmail"));
        std::filesystem::create_directories(path("netmail"));
        configure_parts(keys);
        write_file(path("in/HUB100.UPD"), update);
        ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
        auto msgs = messages();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(findings(msgs[0]),
                  (std::vector<std::pair<std::string, std::string>>{
                      {"Line 2 > ,101,Node,Town,Eve,1-555-0101,2400,XA,BND,XYZ",
                       "Error: Invalid flag: \"XYZ\""}}));
    }
}

TEST_F(StandardE2eTest, UnknownStandardStopsTheRun) {
    configure_parts({{"Standard", "FTS5001"}});
    write_file(path("in/HUB100.UPD"), ",1,Sys,Town,Op,1-2-3,9600\r\n");
    RunResult r = run({"MYNET", "/P"});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    const std::string line =
        "Invalid STANDARD: \"FTS5001\" (FTS5000, or empty for the classic rules)";
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
    // Nothing happened: no log, the update is where it was, nothing was built.
    EXPECT_FALSE(exists(path("quilt.log")));
    EXPECT_TRUE(exists(path("in/HUB100.UPD")));
    EXPECT_TRUE(std::filesystem::is_empty(path("out")));
    EXPECT_TRUE(messages().empty());
}

// The tqwNet list of 21 August 2026 sent as the update of its zone: under
// the standard only its real departures come back, under the classic rules
// nearly every line does.
TEST_F(StandardE2eTest, RealListAsTheUpdateOfItsZone) {
    const std::string list = read_file(QUILT_SOURCE_DIR "/tests/data/nodelist/tqwnet.233");
    struct Case {
        const char* rules;
        Keys keys;
        std::map<std::string, int> texts;  // finding texts with their counts
    };
    const Case cases[] = {
        {"standard", {{"Standard", "FTS5000"}},
         {{"Error: Invalid phonenumber: \"Unpublished\"", 159},
          {"Error: Invalid flag: \"INA\"", 3}}},
        {"classic rules", {}, {}},  // counted below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        std::filesystem::remove_all(path("netmail"));
        std::filesystem::create_directories(path("netmail"));
        Keys segment = {{"NotifyErr", "yes"}, {"OutFile", "MYNET"}};
        segment.insert(segment.end(), c.keys.begin(), c.keys.end());
        segment.emplace_back("File", "Zone,1337,TQWNET.233,1337:1/0");
        configure(segment);
        write_file(path("in/TQWNET.233"), list);
        ASSERT_EQ(run({"MYNET", "/T"}).exit_code, 0);
        EXPECT_EQ(read_file(path("bad/TQWNET.233")), list);
        auto msgs = messages();
        ASSERT_EQ(msgs.size(), 1u);
        std::map<std::string, int> texts;
        for (const auto& [line, text] : findings(msgs[0])) ++texts[text];
        if (!c.texts.empty()) {
            EXPECT_EQ(texts, c.texts);
        } else {
            int total = 0;
            for (const auto& [text, n] : texts) total += n;
            EXPECT_EQ(total, 653);  // 159 phone numbers and 494 flags
            EXPECT_EQ(texts["Error: Invalid phonenumber: \"UNPUBLISHED\""], 159);
            EXPECT_EQ(texts["Error: Invalid flag: \"IBN\""], 148);
        }
    }
}

}  // namespace
}  // namespace quilt::testing
