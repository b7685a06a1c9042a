// Hudson back end: marking messages for export, so that a tosser sends them
// on: the pending bit of the header and the header's record number in
// netmail.bbs or echomail.bbs.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "hudson_fixture.h"
#include "msgbase/hudson/hudson.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using hudson_test::bytes;
using hudson_test::snapshot;
using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The raw bytes of a list of 16-bit entries.
std::string list_bytes(std::initializer_list<std::uint16_t> entries) {
    std::string out;
    for (std::uint16_t e : entries) {
        out += static_cast<char>(e & 0xFF);
        out += static_cast<char>(e >> 8);
    }
    return out;
}

struct Base {
    THudsonMsgBase mb;
    explicit Base(const std::string& setting, TMsgMailType mt = MMTNETMAIL) {
        EXPECT_TRUE(mb.INIT());
        mb.SETMSGPATH(setting);
        EXPECT_EQ(mb.OPENMSGBASE(), 0);
        mb.SETMAILTYPE(mt);
    }
    ~Base() { EXPECT_EQ(mb.CLOSEMSGBASE(), 0); }
    // A message as the netmail frame writes a receipt: crash, kill/sent.
    std::uint16_t receipt() {
        mb.STARTNEWMSG();
        mb.SETFROM("Quillet/2 0.9beta6");
        mb.SETORIG({2, 240, 5, 0, {}});
        mb.SETTO("Coordinator");
        mb.SETDEST({2, 240, 100, 0, {}});
        mb.SETSUBJ("HUB100.UPD received: No errors");
        mb.SETLOCAL(true);
        mb.SETCRASH(true);
        mb.SETKILLSENT(true);
        mb.SETDATE("03-06-26");
        mb.SETTIME("09:05");
        mb.DOSTRINGLN("text");
        return mb.WRITEMSG();
    }
};

TEST(HudsonExport, ReceiptIsMarkedAndListed) {
    TempDir tmp;
    {
        Base b("005" + tmp.path());
        ASSERT_EQ(b.receipt(), 0);
    }
    const std::string hdr = read_file(tmp.file("msghdr.bbs"));
    ASSERT_EQ(hdr.size(), 187u);
    const std::uint8_t want[27] = {
        0x01, 0x00,  // MSGNUM 1
        0x00, 0x00,  // REPLYTO
        0x00, 0x00,  // SEEALSO
        0x00, 0x00,  // EXTRA
        0x00, 0x00,  // STARTREC 0
        0x01, 0x00,  // NUMRECS 1
        0xF0, 0x00,  // DESTNET 240
        0x64, 0x00,  // DESTNODE 100
        0xF0, 0x00,  // ORIGNET 240
        0x05, 0x00,  // ORIGNODE 5
        0x02,        // DESTZONE 2
        0x02,        // ORIGZONE 2
        0x00, 0x00,  // COST
        0x46,        // MSGATTR: local 0x40, netmail 0x04, waiting for export 0x02
        0x09,        // NETATTR: crash 0x08, kill/sent 0x01
        0x05,        // AREA: board 5
    };
    EXPECT_EQ(hdr.substr(0, 27), std::string(reinterpret_cast<const char*>(want), 27));
    // netmail.bbs: one entry, u16 header record number 0. No echomail list.
    EXPECT_EQ(read_file(tmp.file("netmail.bbs")), std::string("\x00\x00", 2));
    EXPECT_FALSE(exists(tmp.file("echomail.bbs")));
}

// A message written the way other Hudson software writes new local netmail
// (private besides) carries exactly its attribute byte.
TEST(HudsonExport, PrivateLocalNetmailMatchesOtherSoftware) {
    TempDir tmp;
    {
        Base b("005" + tmp.path());
        b.mb.STARTNEWMSG();
        b.mb.SETLOCAL(true);
        b.mb.SETPRIV(true);
        b.mb.SETCRASH(true);
        ASSERT_EQ(b.mb.WRITEMSG(), 0);
    }
    const std::string hdr = read_file(tmp.file("msghdr.bbs"));
    ASSERT_EQ(hdr.size(), 187u);
    EXPECT_EQ(static_cast<std::uint8_t>(hdr[24]),
              0x4E);  // MSGATTR: local, private, netmail, pending
    EXPECT_EQ(static_cast<std::uint8_t>(hdr[25]), 0x08);  // NETATTR: crash
}

// Which list a message goes to, by board kind and the caller's wish.
TEST(HudsonExport, ListByMailType) {
    struct Case {
        const char* what;
        TMsgMailType mt;
        bool echo_off;                        // SETECHO(false) called
        std::optional<std::string> netmail;   // netmail.bbs afterwards, none: no file
        std::optional<std::string> echomail;  // echomail.bbs afterwards
    };
    const std::string rec0("\x00\x00", 2);  // one entry: header record 0
    const Case cases[] = {
        {"netmail", MMTNETMAIL, false, rec0, std::nullopt},
        {"netmail not to be sent", MMTNETMAIL, true, std::nullopt, std::nullopt},
        {"echomail", MMTECHOMAIL, false, std::nullopt, rec0},
        {"echomail not to be sent", MMTECHOMAIL, true, std::nullopt, std::nullopt},
        {"local board", MMTNORMAL, false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        {
            Base b("001" + tmp.path(), c.mt);
            b.mb.STARTNEWMSG();
            if (c.echo_off) b.mb.SETECHO(false);
            ASSERT_EQ(b.mb.WRITEMSG(), 0);
        }
        const auto files = snapshot(tmp.path());
        auto content = [&](const char* name) -> std::optional<std::string> {
            auto it = files.find(name);
            if (it == files.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(content("netmail.bbs"), c.netmail);
        EXPECT_EQ(content("echomail.bbs"), c.echomail);
    }
}

// Entries that other programs listed stay; ours goes to its sorted place
// and is never listed twice.
TEST(HudsonExport, ListStaysSortedWithoutDuplicates) {
    struct Case {
        const char* what;
        std::string before;  // netmail.bbs before our message (header record 3)
        std::string after;
    };
    const Case cases[] = {
        // 0 and 5 listed: 3 goes between them
        {"between", list_bytes({0, 5}), list_bytes({0, 3, 5})},
        // 3 listed already: nothing changes
        {"present", list_bytes({1, 3}), list_bytes({1, 3})},
        // an empty list gets the one entry
        {"empty", "", list_bytes({3})},
        // all listed entries lower: appended at the end
        {"after", list_bytes({0, 1, 2}), list_bytes({0, 1, 2, 3})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        Base b("001" + tmp.path());
        for (int i = 0; i < 3; ++i) {  // header records 0..2, not listed
            b.mb.STARTNEWMSG();
            b.mb.SETECHO(false);
            ASSERT_EQ(b.mb.WRITEMSG(), 0);
        }
        write_file(tmp.file("netmail.bbs"), c.before);
        ASSERT_EQ(b.receipt(), 0);
        EXPECT_EQ(b.mb.GETMSGLOC(), 3);
        EXPECT_EQ(read_file(tmp.file("netmail.bbs")), c.after);
    }
}

TEST(HudsonExport, ListsAreFoundInAnyCase) {
    TempDir tmp;
    Base b("001" + tmp.path());
    write_file(tmp.file("NETMAIL.BBS"), list_bytes({7}));
    ASSERT_EQ(b.receipt(), 0);
    EXPECT_EQ(read_file(tmp.file("NETMAIL.BBS")), list_bytes({0, 7}));
    EXPECT_FALSE(exists(tmp.file("netmail.bbs")));
}

TEST(HudsonExport, DeletedMessageLeavesBothLists) {
    TempDir tmp;
    Base b("001" + tmp.path());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(b.receipt(), 0);
    ASSERT_EQ(read_file(tmp.file("netmail.bbs")), list_bytes({0, 1, 2}));
    write_file(tmp.file("echomail.bbs"), list_bytes({1, 4}));  // as if listed there too
    b.mb.SEEKFIRST(2);
    ASSERT_TRUE(b.mb.SEEKFOUND());
    b.mb.INITMSGHDR();
    b.mb.DELETEMSG();
    EXPECT_EQ(b.mb.write_error(), TIoError::none);
    EXPECT_EQ(read_file(tmp.file("netmail.bbs")), list_bytes({0, 2}));
    EXPECT_EQ(read_file(tmp.file("echomail.bbs")), list_bytes({4}));
}

// A list that cannot be opened for writing fails the message, and the base
// is left as it was but for the number the message had: it stays given.
TEST(HudsonExport, UnwritableListFailsTheMessage) {
    TempDir tmp;
    Base b("001" + tmp.path());
    ASSERT_EQ(b.receipt(), 0);
    const auto before = snapshot(tmp.path());
    std::filesystem::remove(tmp.file("netmail.bbs"));
    std::filesystem::create_directory(tmp.file("netmail.bbs"));  // no file can be opened there
    auto want = before;
    want.erase("netmail.bbs");
    EXPECT_EQ(b.receipt(), k_status_invalid);
    auto after = snapshot(tmp.path());
    const THudsonMsgInfo info = hudson::decode_info(bytes(after["msginfo.bbs"]));
    EXPECT_EQ(info.HIGHMSG, 2);
    EXPECT_EQ(info.ACTIVE, 1);
    EXPECT_EQ(info.AREAACTIVE[0], 1);
    after.erase("msginfo.bbs");
    want.erase("msginfo.bbs");
    EXPECT_EQ(after, want);
}

}  // namespace
}  // namespace quilt
