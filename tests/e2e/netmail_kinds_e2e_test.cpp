// Receipts written by the real program into each kind of netmail area and
// read back through that kind's read side.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "e2e_fixture.h"
#include "msgbase/ezycom/ezycom.h"
#include "msgbase/fido/fidomsg.h"
#include "msgbase/hudson/hudson.h"
#include "msgbase/jam/jam.h"
#include "msgbase/squish/squish.h"

namespace quilt::testing {
namespace {

// One kind of netmail area: its first letter followed by `number` and the path of `place` forms
// the value of the program's Netmail key, and `make` builds the matching reader for the same
// location.
struct Kind {
    const char* name;
    const char* number;                               // board or area number before the path
    const char* place;                                // below the test directory
    const char* mkdir;                                // directory to make first, or ""
    std::function<std::unique_ptr<TMsgBase>()> make;  // a reader for the area
    // When true, the test makes an empty base with CREATEMSGBASE before the program runs;
    // otherwise the program must create the area itself.
    bool precreate;                                   // the program never creates this kind
};

// Lets GoogleTest name a failing parameter by its kind name instead of dumping its bytes.
void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

// One message as read back: its header fields and its text split at carriage returns.
struct ReadBack {
    std::string from, to, subject;
    std::vector<std::string> lines;
    bool local = false, crash = false;
};

// Every message of the area, in order, through the generic interface.
std::vector<ReadBack> read_all(TMsgBase& base) {
    std::vector<ReadBack> out;
    base.SEEKFIRST(1);
    while (base.SEEKFOUND()) {
        base.INITMSGHDR();
        base.MSGTXTSTARTUP();
        ReadBack r;
        r.from = base.GETFROM();
        r.to = base.GETTO();
        r.subject = base.GETSUBJ();
        r.local = base.ISLOCAL();
        r.crash = base.ISCRASH();
        std::string cur;
        // The cap keeps a reader that never sets EOM from looping forever; 100000 characters is
        // far beyond any receipt.
        for (int guard = 0; guard < 100000; ++guard) {
            char c = base.GETCHAR();
            // EOM is tested after GETCHAR, so the character returned together with the end mark is
            // dropped.
            if (base.EOM) break;
            // CR ends a line, while LF and NUL are skipped, so "A\r\nB" gives the lines "A" and
            // "B" whether or not the text has LFs or NUL padding.
            if (c == '\r') {
                r.lines.push_back(cur);
                cur.clear();
            } else if (c != '\n' && c != '\0') {
                cur.push_back(c);
            }
        }
        // A last line that has no closing CR is still kept.
        if (!cur.empty()) r.lines.push_back(cur);
        out.push_back(r);
        base.SEEKNEXT();
    }
    return out;
}

class NetmailKindsE2eTest : public E2eTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(NetmailKindsE2eTest, ReceiptsLandInTheArea) {
    const Kind& kind = GetParam();
    if (*kind.mkdir) std::filesystem::create_directories(path(kind.mkdir));
    // For Hudson this is "005" followed by the absolute path of "area/hudson/".
    const std::string location = kind.number + path(kind.place);
    auto base = kind.make();
    ASSERT_TRUE(base->INIT());
    base->SETMSGPATH(location);
    if (kind.precreate) {
        ASSERT_EQ(base->CREATEMSGBASE(0, 0), 0);
    }
    // Destroys the set-up reader before the program runs, so the area is written only by the
    // program under test.
    base.reset();

    // For Ezycom the Netmail value is "E0005" followed by the absolute path of the ezy directory.
    configure({{"OutFile", "MYNET"},
               {"NotifyErr", "yes,crash"},
               {"NotifyOk", "yes"},
               {"File", "Hub,100,HUB100.UPD,2:240/100"},
               {"File", "Hub,200,HUB200.UPD,2:240/200"}},
              {{"Netmail", std::string(1, kind.name[0]) + location}});
    write_file(path("in/HUB100.UPD"), ",1,Sys,Town,Op,1-2-3,9600\r\n");
    write_file(path("in/HUB200.UPD"), ",2,Sys,Town,Op,1-2-3,9600,XYZ\r\n");
    RunResult r = run({"MYNET", "/T"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(log().find("Couldn't"), std::string::npos) << log();
    // Both wordings of a failure are checked, so that no write error passes unnoticed.
    EXPECT_EQ(log().find("Could not"), std::string::npos) << log();

    base = kind.make();
    ASSERT_TRUE(base->INIT());
    base->SETMSGPATH(location);
    ASSERT_EQ(base->OPENMSGBASE(), 0);
    // Netmail is selected before reading, so the generic reader treats the area as netmail.
    base->SETMAILTYPE(MMTNETMAIL);
    auto msgs = read_all(*base);
    base->CLOSEMSGBASE();
    ASSERT_EQ(msgs.size(), 2u) << kind.name;
    EXPECT_EQ(msgs[0].from, "Quillet/2 0.9beta6");
    EXPECT_EQ(msgs[0].to, "Coordinator");
    EXPECT_EQ(msgs[0].subject, "HUB100.UPD received: No errors");
    EXPECT_TRUE(msgs[0].local);
    EXPECT_FALSE(msgs[0].crash);
    EXPECT_EQ(msgs[1].subject, "HUB200.UPD received: contained ERRORS!");
    EXPECT_TRUE(msgs[1].crash);
    auto has = [](const ReadBack& m, const std::string& line) {
        return std::find(m.lines.begin(), m.lines.end(), line) != m.lines.end();
    };
    // The MSGID control line reaches the text with its ^A intact, and the serials 1 and 2 follow
    // the order of the two updates.
    EXPECT_TRUE(has(msgs[0], "\x01MSGID: 2:240/5 00000001")) << kind.name;
    EXPECT_TRUE(has(msgs[0], "Your nodelist update, HUB100.UPD, has been received and processed without errors."));
    EXPECT_TRUE(has(msgs[1], "\x01MSGID: 2:240/5 00000002"));
    EXPECT_TRUE(has(msgs[1], "Line 1 > ,2,Sys,Town,Op,1-2-3,9600,XYZ"));
    EXPECT_TRUE(has(msgs[1], "Error: Invalid flag: \"XYZ\""));
    EXPECT_TRUE(has(msgs[1], "--- Quillet/2 0.9beta6"));
}

// The name generator yields test names such as
// AllKinds/NetmailKindsE2eTest.ReceiptsLandInTheArea/Fido.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, NetmailKindsE2eTest,
    ::testing::Values(
        Kind{"Fido", "", "area/fido/", "", [] { return std::unique_ptr<TMsgBase>(new TFidoMsgBase); }, true},
        Kind{"Squish", "", "area/netmail.sqd", "area", [] { return std::unique_ptr<TMsgBase>(new TSquishMsgBase); }, true},
        Kind{"Hudson", "005", "area/hudson/", "area/hudson", [] { return std::unique_ptr<TMsgBase>(new THudsonMsgBase); }, false},
        Kind{"Ezycom", "0005", "area/ezy/", "area/ezy/AREA1", [] { return std::unique_ptr<TMsgBase>(new TEzyMsgBase); }, false},
        Kind{"Jam", "", "area/jam/netmail", "area/jam", [] { return std::unique_ptr<TMsgBase>(new TJamMsgBase); }, false}),
    [](const ::testing::TestParamInfo<Kind>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quilt::testing
