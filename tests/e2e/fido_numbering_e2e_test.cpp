// Numbering of the receipts in a *.msg netmail folder: number 1 is left
// free, since much *.msg software keeps 1.msg as its high-water mark and
// never exports it.
#include <algorithm>
#include <ostream>

#include "e2e_fixture.h"

namespace quilt::testing {
namespace {

struct NumberingCase {
    const char* name;  // of the test
    const char* what;
    std::vector<std::pair<std::string, std::string>> present;  // in netmail/ before the run
    std::vector<int> receipts;  // numbers of the OK and the ERROR receipt
};

void PrintTo(const NumberingCase& c, std::ostream* os) { *os << c.what; }

// A 1.msg as other software leaves it: a header and a text of its own.
const std::string k_high_water = std::string("CrashMail II") + std::string(178, '\0') + "\x01" "FLAGS hwm\r" +
                                 std::string(1, '\0');

class FidoNumberingE2eTest : public E2eTest, public ::testing::WithParamInterface<NumberingCase> {};

TEST_P(FidoNumberingE2eTest, ReceiptsLeaveNumberOneFree) {
    const NumberingCase& c = GetParam();
    configure({{"OutFile", "MYNET"},
               {"NotifyErr", "yes"},
               {"NotifyOk", "yes"},
               {"File", "Hub,100,HUB100.UPD,2:240/100"},
               {"File", "Hub,200,HUB200.UPD,2:240/200"}});
    for (const auto& [name, bytes] : c.present) write_file(path("netmail/" + name), bytes);
    write_file(path("in/HUB100.UPD"), "Hub,100,Hub_Hundred,Town,Ann,1-555-0200,9600,CM\r\n");
    write_file(path("in/HUB200.UPD"), "Hubb,200,Hub_Two,Town,Bea,1-555-0300,9600,CM\r\n");

    const RunResult r = run({"MYNET", "/T"});
    ASSERT_EQ(r.exit_code, 0) << r.out << log();

    std::vector<int> expected = c.receipts;
    for (const auto& [name, bytes] : c.present) {
        expected.push_back(std::stoi(name));
        EXPECT_EQ(read_file(path("netmail/" + name)), bytes) << name;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fido_numbers(path("netmail")), expected);

    const char* const subjects[] = {"HUB100.UPD received: No errors", "HUB200.UPD received: contained ERRORS!"};
    ASSERT_EQ(c.receipts.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        RawFidoMsg m;
        ASSERT_TRUE(read_raw_fido(path("netmail/" + std::to_string(c.receipts[i]) + ".msg"), m));
        EXPECT_EQ(m.subject, subjects[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FidoNumberingE2eTest,
    ::testing::Values(
        NumberingCase{"Empty", "empty folder", {}, {2, 3}},
        NumberingCase{"HighWaterMark", "1.msg present", {{"1.msg", k_high_water}}, {2, 3}},
        NumberingCase{"EarlierRun", "2.msg of an earlier run present", {{"2.msg", "earlier receipt"}}, {3, 4}},
        NumberingCase{"Gap", "1.msg and 7.msg present", {{"1.msg", k_high_water}, {"7.msg", "theirs"}}, {8, 9}}),
    [](const ::testing::TestParamInfo<NumberingCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quilt::testing
