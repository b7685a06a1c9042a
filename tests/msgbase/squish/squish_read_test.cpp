// Reading a Squish base back: everything the write side stores comes back
// through the read operations, and the maintenance operations keep the base
// consistent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/squish/squish.h"
#include "squish_check.h"
#include "support/tempdir.h"
#include "util/binio.h"

namespace quilt {
namespace {

// One message for SetUp to write, field by field through the matching setters; the test reads each
// field back through the matching getter.
struct TMsgIn {
    const char* to;
    const char* subj;
    TMsgAddr orig, dest;
    std::uint32_t flags;  // 1 crash, 2 kill/sent, 4 file attach, 8 private
    const char* date;
    const char* time;
    std::vector<std::string> lines;
};

// Reads the current message's text through GETSTRING until EOM is set. The cap of 1000 lines ends
// the loop even if EOM never comes, so a fault shows as a failed comparison rather than a hang.
std::vector<std::string> read_lines(TSquishMsgBase& sq) {
    std::vector<std::string> out;
    sq.MSGTXTSTARTUP();
    while (!sq.EOM && out.size() < 1000) out.push_back(sq.GETSTRING());
    return out;
}

// SetUp writes the three messages of msgs in order into a new base. The tests then find them as
// numbers 1, 2 and 3, with UMSGIDs 1 to 3.
class SquishRead : public ::testing::Test {
protected:
    void SetUp() override {
        fn = dir.path() + "/mail/netmail";
        TSquishMsgBase sq;
        ASSERT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn);
        ASSERT_EQ(sq.CREATEMSGBASE(0, 0), 0);  // makes the directory too
        ASSERT_EQ(sq.OPENMSGBASE(), 0);
        for (const auto& m : msgs) {
            sq.STARTNEWMSG();
            sq.SETFROM("Quillet/2 0.9beta6");
            sq.SETORIG(m.orig);
            sq.SETTO(m.to);
            sq.SETDEST(m.dest);
            sq.SETSUBJ(m.subj);
            // Every message is local. Only the four flag bits of the TMsgIn vary, so each getter
            // can be checked against its bit.
            sq.SETLOCAL(true);
            sq.SETCRASH(m.flags & 1);
            sq.SETKILLSENT(m.flags & 2);
            sq.SETFATTACH(m.flags & 4);
            sq.SETPRIV(m.flags & 8);
            // REFER and SEEALSO are the same for every message; the read test expects 7 and 9
            // back.
            sq.SETREFER(7);
            sq.SETSEEALSO(9);
            sq.SETDATE(m.date);
            sq.SETTIME(m.time);
            // Control lines go to the control area and read back first.
            for (const auto& l : m.lines) {
                // A line starting with 0x01 is a control line.
                if (!l.empty() && l[0] == '\x01')
                    sq.DOKLUDGELN(l);
                else
                    sq.DOSTRINGLN(l);
            }
            ASSERT_EQ(sq.WRITEMSG(), 0);
        }
        sq.CLOSEMSGBASE();
    }

    // Gives the extension in capitals, so every test also goes through SETMSGPATH's cutting of
    // ".SQD".
    void open(TSquishMsgBase& sq) {
        ASSERT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn + ".SQD");
        ASSERT_EQ(sq.OPENMSGBASE(), 0);
    }

    testing::TempDir dir;
    std::string fn;
    // The first message has two control lines and two text lines. The second has no lines and a
    // point as its destination. The third has a 100-character line and an empty one.
    const std::vector<TMsgIn> msgs = {
        {"Coordinator",
         "NET240.UPD received: No errors",
         {2, 240, 5, 1, {}},
         {2, 240, 0, 0, {}},
         1,
         "03-07-98",
         "17:05",
         {"\x01MSGID: 2:240/5.1 0000002a", "\x01PID: Quillet/2 0.9beta6", "Your update was fine.",
          "--- Quillet/2 0.9beta6"}},
        {"Sysop",
         "/home/nl/NODELIST.A23",
         {2, 240, 5, 0, {}},
         {1, 105, 7, 3, {}},
         2 | 4,
         "01-15-00",
         "09:05",
         {}},
        {"Coordinator",
         "third",
         {2, 240, 5, 0, {}},
         {2, 240, 1, 0, {}},
         8,
         "12-31-79",
         "23:59",
         {std::string(100, 'w'), ""}},
    };
};

TEST_F(SquishRead, EverythingWrittenReadsBack) {
    TSquishMsgBase sq;
    open(sq);
    EXPECT_EQ(sq.NUMBEROFMSGS(), 3);
    EXPECT_EQ(sq.GETHIGHMSGNUM(), 3);
    EXPECT_EQ(sq.GETID(), 1);
    // Number 1 is the first message, and SEEKNEXT then steps along the chain.
    sq.SEEKFIRST(1);
    for (std::size_t i = 0; i < msgs.size(); ++i, sq.SEEKNEXT()) {
        const auto& m = msgs[i];
        ASSERT_TRUE(sq.SEEKFOUND()) << i;
        EXPECT_EQ(sq.GETMSGNUM(), static_cast<std::int32_t>(i + 1));
        sq.INITMSGHDR();
        EXPECT_EQ(sq.GETFROM(), "Quillet/2 0.9beta6");
        EXPECT_EQ(sq.GETTO(), m.to);
        EXPECT_EQ(sq.GETSUBJ(), m.subj);
        EXPECT_EQ(sq.GETDATE(), m.date);
        EXPECT_EQ(sq.GETTIME(), m.time);
        TMsgAddr o, d;
        sq.GETORIG(o);
        sq.GETDEST(d);
        EXPECT_EQ(std::vector<int>({o.ZONE, o.NET, o.NODE, o.POINT}),
                  std::vector<int>({m.orig.ZONE, m.orig.NET, m.orig.NODE, m.orig.POINT}));
        EXPECT_EQ(std::vector<int>({d.ZONE, d.NET, d.NODE, d.POINT}),
                  std::vector<int>({m.dest.ZONE, m.dest.NET, m.dest.NODE, m.dest.POINT}));
        EXPECT_TRUE(sq.ISLOCAL());
        EXPECT_EQ(sq.ISCRASH(), (m.flags & 1) != 0);
        EXPECT_EQ(sq.ISKILLSENT(), (m.flags & 2) != 0);
        EXPECT_EQ(sq.ISFATTACH(), (m.flags & 4) != 0);
        EXPECT_EQ(sq.ISPRIV(), (m.flags & 8) != 0);
        EXPECT_FALSE(sq.ISREAD());
        EXPECT_FALSE(sq.ISSENT());
        EXPECT_FALSE(sq.ISDELETED());
        EXPECT_EQ(sq.GETREFER(), 7);
        EXPECT_EQ(sq.GETSEEALSO(), 9);
        std::vector<std::string> want = m.lines;
        if (i == 2) want = {std::string(80, 'w'), std::string(20, 'w'), ""};  // display lines of 80
        EXPECT_EQ(read_lines(sq), want) << i;
    }
    // The loop's last SEEKNEXT went past message 3: nothing is found, and the number reads -1.
    EXPECT_FALSE(sq.SEEKFOUND());
    EXPECT_EQ(sq.GETMSGNUM(), -1);
    sq.SEEKFIRST(2);
    EXPECT_EQ(sq.GETMSGNUM(), 2);
    sq.SEEKPRIOR();
    EXPECT_EQ(sq.GETMSGNUM(), 1);
    // 4 is above the highest number, so the seek finds nothing.
    sq.SEEKFIRST(4);
    EXPECT_FALSE(sq.SEEKFOUND());
    EXPECT_EQ(sq.GETHIGHACTIVEMSGNUM(), 3);
    EXPECT_EQ(sq.GETLOWACTIVEMSGNUM(), 1);
}

// Deleting message 2 moves its frame to the free chain. Rewriting message 3's header must update
// its index record as well.
TEST_F(SquishRead, DeleteAndRewriteKeepTheBaseConsistent) {
    {
        TSquishMsgBase sq;
        open(sq);
        sq.SEEKFIRST(2);
        sq.DELETEMSG();
        sq.SEEKFIRST(3);
        sq.INITMSGHDR();
        EXPECT_TRUE(sq.SETREAD(true));
        // SETREAD reports whether the flag changed; the second call sets it to the value it
        // already has.
        EXPECT_FALSE(sq.SETREAD(true));  // no change the second time
        sq.SETTO("Sysop");               // the index hash follows the rewritten header
        sq.REWRITEHDR();
        // REWRITEHDR took the lock itself and released it before returning.
        EXPECT_FALSE(sq.locked());
    }
    auto v = sqtest::check_base(fn);
    ASSERT_EQ(v.problem, "");
    EXPECT_EQ(v.uids, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(v.free_frames.size(), 1u);

    TSquishMsgBase sq;
    open(sq);
    EXPECT_EQ(sq.NUMBEROFMSGS(), 2);
    EXPECT_EQ(sq.GETLOWACTIVEMSGNUM(), 1);
    // Number 2 is gone, so the seek lands on 3, the next number that exists.
    sq.SEEKFIRST(2);
    EXPECT_EQ(sq.GETMSGNUM(), 3);
    sq.INITMSGHDR();
    EXPECT_TRUE(sq.ISREAD());
    EXPECT_EQ(sq.GETTO(), "Sysop");
    // Message 3 now sits in the second index record. Its hash matches "SYSOP" because the hash
    // folds capitals to small letters.
    EXPECT_EQ(sq.GETIDXHASH(2), SQHASHNAME("SYSOP"));
    EXPECT_EQ(sq.GETSUBJ(), "third");
}

// An index entry pointing outside the data file reads as an empty message.
TEST_F(SquishRead, EntryOutsideTheFileReadsEmpty) {
    std::string x = testing::read_file(fn + ".sqi");
    // Index records are 12 bytes (OFS, UMSGID, HASH), so byte 12 is the OFS of the second record.
    binio::put32(reinterpret_cast<std::uint8_t*>(x.data()) + 12, 0x7FFFFF00);  // entry 2 OFS
    testing::write_file(fn + ".sqi", x);
    TSquishMsgBase sq;
    open(sq);
    sq.SEEKFIRST(2);
    ASSERT_TRUE(sq.SEEKFOUND());
    sq.INITMSGHDR();
    EXPECT_EQ(sq.GETTO(), "");
    EXPECT_EQ(read_lines(sq), std::vector<std::string>{});
    // Reading past the data file sets the damaged error instead of failing the whole base.
    EXPECT_EQ(sq.error(), k_sq_err_damaged);
    sq.SEEKNEXT();
    sq.INITMSGHDR();
    EXPECT_EQ(sq.GETSUBJ(), "third");  // the next one is unharmed
}

// The last-read number is kept in the .sql file, outside the .sqd and .sqi files.
TEST_F(SquishRead, LastReadKeptInSqlFile) {
    TSquishMsgBase sq;
    open(sq);
    EXPECT_EQ(sq.GETLASTREAD(), 0);  // the created file is empty
    sq.SETLASTREAD(0x01020304);
    EXPECT_EQ(sq.GETLASTREAD(), 0x01020304);
    // the first 32-bit number of the .sql file, little-endian
    EXPECT_EQ(testing::read_file(fn + ".sql"), std::string("\x04\x03\x02\x01", 4));
}

}  // namespace
}  // namespace quilt
