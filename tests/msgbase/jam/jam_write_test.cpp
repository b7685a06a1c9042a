// JAM back end, writing: a new base, the header values of our netmail,
// appending to a base another program wrote, and failures that must leave
// the base as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <map>

#include "support/jamcheck.h"
#include "jamtest.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::JamBase;
using testing::PinnedClock;
using testing::TempDir;
using testing::moment;
using testing::read_file;
using testing::write_file;
namespace jc = testing::jamcheck;

// The four files of one JAM base, keyed by extension in snapshot; the order only sets the order in
// which they are read.
const char* const k_exts[] = {".jhr", ".jdt", ".jdx", ".jlr"};

// Reads each base file that exists into a map keyed by extension, so a removed file is missing
// from the map rather than empty. Two equal snapshots mean no file was changed, created or
// removed.
std::map<std::string, std::string> snapshot(const std::string& stem) {
    std::map<std::string, std::string> files;
    for (const char* ext : k_exts)
        if (testing::exists(stem + ext)) files[ext] = read_file(stem + ext);
    return files;
}

// Reports each problem the jamcheck reader finds as its own non-fatal failure, so one test shows
// every inconsistency at once. `packed` is passed to read_base unchanged: true for bases written
// only here, false for the foreign base and the padded index.
void expect_consistent(const std::string& stem, bool packed) {
    const jc::Base b = jc::read_base(stem, packed);
    for (const std::string& p : b.problems) ADD_FAILURE() << p;
}

TEST(JamWrite, OpeningCreatesAllFourFilesOfANewBase) {
    TempDir tmp;
    // The pinned clock and zone make DateCreated in the new header the same on every run.
    PinnedClock clock(moment(2024, 1, 1, 0, 0, 0), "CET-1");
    // The directory does not exist yet; the setting carries a separator.
    const std::string stem = tmp.file("spool/ftn/netmail");
    {
        // The stem ends in a separator and its directories are missing. The files must still
        // appear at stem + ".jhr" and so on, so the separator is dropped and the directories are
        // created.
        JamBase b(stem + "/");
        ASSERT_EQ(b.open_status, 0);
        EXPECT_TRUE(b.mb.MSGBASEEXISTS());
    }
    const std::string jhr = read_file(stem + ".jhr");
    std::string expected;
    // The expected header is 1024 bytes: six 4-byte fields followed by 1000 reserved bytes.
    expected += std::string("JAM\0", 4);                // signature
    expected += std::string("\x80\x00\x92\x65", 4);     // DateCreated 2024-01-01 00:00
    expected += std::string("\x01\x00\x00\x00", 4);     // ModCounter 1
    expected += std::string("\x00\x00\x00\x00", 4);     // ActiveMsgs 0
    expected += std::string("\xff\xff\xff\xff", 4);     // PasswordCRC none
    expected += std::string("\x01\x00\x00\x00", 4);     // BaseMsgNum 1
    expected += std::string(1000, '\0');                // reserved
    EXPECT_EQ(jhr, expected);
    // A new base has empty text, index and last-read files; only the header file has content.
    for (const char* ext : {".jdt", ".jdx", ".jlr"}) EXPECT_EQ(read_file(stem + ext), "") << ext;

    // Creating it again is refused and changes nothing.
    TJamMsgBase mb;
    ASSERT_TRUE(mb.INIT());
    mb.SETMSGPATH(stem);
    EXPECT_EQ(mb.CREATEMSGBASE(0, 0), k_status_exists);
    EXPECT_EQ(read_file(stem + ".jhr"), expected);
}

TEST(JamWrite, MissingLastReadFileIsAddedAndOtherFilesFoundInAnyCase) {
    TempDir tmp;
    const std::string stem = tmp.file("netmail");
    {
        JamBase b(stem);
        ASSERT_EQ(b.write("One", "first"), 0);
    }
    // A base created on another system: upper-case names, no .jlr yet.
    for (const char* ext : {".jhr", ".jdt", ".jdx"}) {
        std::string up = ext;
        // Upper-cases only the extension, keeping the stem as written, e.g. ".jdx" becomes ".JDX".
        for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::filesystem::rename(stem + ext, stem + up);
    }
    std::filesystem::remove(stem + ".jlr");
    {
        JamBase b(stem);
        ASSERT_EQ(b.open_status, 0);
        ASSERT_EQ(b.write("Two", "second"), 0);
        // The new message follows the one written before the rename, so the upper-case index was
        // found and read.
        EXPECT_EQ(b.mb.GETMSGNUM(), 2);
    }
    EXPECT_TRUE(testing::exists(stem + ".jlr"));
    // No lower-case header appears beside the upper-case one, so the existing files were reused.
    // The recreated last-read file is lower case. The index grows to two 8-byte records, 16 bytes.
    EXPECT_FALSE(testing::exists(stem + ".jhr"));
    EXPECT_EQ(read_file(stem + ".JDX").size(), 16u);
}

TEST(JamWrite, SubmissionCarriesThePathInTheSubjectWithTheAttachBit) {
    TempDir tmp;
    const std::string stem = tmp.file("netmail");
    // The path is longer than 71 characters, so only its first 71 reach the subject subfield.
    const std::string path = "/srv/fido/nodelist/out/segments/region24/NET2400." + std::string(30, 'x');
    {
        JamBase b(stem);
        TJamMsgBase& mb = b.mb;
        mb.STARTNEWMSG();
        mb.SETFROM("Quillet/2 0.9beta6 with a far too long name");
        mb.SETORIG(TMsgAddr{2, 240, 0, 0, {}});
        mb.SETTO("Coordinator");
        mb.SETDEST(TMsgAddr{2, 24, 0, 0, {}});
        mb.SETSUBJ(path);
        mb.SETLOCAL(true);
        mb.SETFATTACH(true);
        mb.SETCRASH(true);
        mb.SETKILLSENT(true);
        mb.SETHOLD(true);
        mb.SETDIRECT(true);
        mb.SETIMMEDIATE(true);
        mb.SETDATE("03-07-98");
        mb.SETTIME("17:05");
        mb.DOSTRINGLN("\x01MSGID: 2:240/0 00000002");
        mb.DOSTRINGLN("\x01PID: Quillet/2 0.9beta6");
        ASSERT_EQ(mb.WRITEMSG(), 0);
    }
    expect_consistent(stem, true);
    const jc::Base base = jc::read_base(stem, true);
    ASSERT_EQ(base.msgs.size(), 1u);
    const jc::Msg& m = base.msgs[0];
    // The subject is cut to 71 characters and the sender name to 35. Setting the file-attach bit
    // adds no enclosed-file subfield. Private and the net type are set although neither was
    // requested.
    EXPECT_EQ(m.sub(jam::k_sf_subject), path.substr(0, 71));  // what tossers copy
    EXPECT_EQ(m.sub(jam::k_sf_sendername), "Quillet/2 0.9beta6 with a far too l");  // 35
    EXPECT_EQ(m.count(jam::k_sf_enclosedfile), 0u);
    EXPECT_EQ(m.attribute, jam::k_attr_local | jam::k_attr_private | jam::k_attr_typenet |
                               jam::k_attr_fileattach | jam::k_attr_crash | jam::k_attr_killsent |
                               jam::k_attr_hold | jam::k_attr_direct | jam::k_attr_immediate);
    // Both DOSTRINGLN calls are control lines, so they become subfields and leave the text empty.
    EXPECT_EQ(m.txt_len, 0u);  // no body: only control lines
    EXPECT_EQ(m.date_written, 889290300u);  // 1998-03-07 17:05:00
    EXPECT_EQ(m.sub(jam::k_sf_pid), "Quillet/2 0.9beta6");
    // The recipient CRC is taken over the lower-cased name, "Coordinator" giving the CRC of
    // "coordinator".
    EXPECT_EQ(m.user_crc, jc::crc("coordinator"));
}

TEST(JamWrite, NetmailIsTypedNetAndPrivateUnlessCleared) {
    TempDir tmp;
    const std::string stem = tmp.file("netmail");
    JamBase b(stem);
    b.mb.STARTNEWMSG();
    // SETPRIV(false) after STARTNEWMSG clears the private default; without SETLOCAL the local bit
    // also stays clear, leaving only the net type.
    b.mb.SETPRIV(false);
    b.mb.SETTO("Public");
    ASSERT_EQ(b.mb.WRITEMSG(), 0);
    ASSERT_EQ(b.write("Private", "second"), 0);
    const jc::Base base = jc::read_base(stem, true);
    ASSERT_EQ(base.msgs.size(), 2u);
    EXPECT_EQ(base.msgs[0].attribute, jam::k_attr_typenet);
    EXPECT_EQ(base.msgs[1].attribute, jam::k_attr_typenet | jam::k_attr_private | jam::k_attr_local);
    // Creation sets the counter to 1 and each of the two writes adds one, giving 3.
    EXPECT_EQ(base.mod_counter, 3u);
    EXPECT_EQ(base.active_msgs, 2u);
}

// A base as another tosser leaves it: BaseMsgNum 100, a deleted message,
// subfields of every kind, a private mark in the reserved bytes.
std::vector<jc::BuildMsg> foreign_messages() {
    // The first message carries many subfield ids, one id twice and values with embedded NULs; the
    // appended base must keep all of them byte for byte.
    jc::BuildMsg a;
    a.date_written = 0x60000000;
    a.date_processed = 0x60000010;
    a.subs = {
        {2, "Alice"},          {3, "Bob"},         {6, "Hello"},
        {0, "2:250/1.4@fidonet"}, {1, "2:250/0"},  {4, "2:250/1.4 12345678"},
        {5, "2:250/0 87654321"}, {7, "GoldED+ 1.1.5"}, {8, "20240101000000 2:250/1"},
        {9, "/tmp/a.zip"},     {10, std::string("/tmp/b.zip\0b.zip", 16)},
        {11, std::string("NODELIST\0secret", 15)}, {12, "/tmp/*.txt"},
        {13, "/tmp/list.txt"}, {1000, std::string("\x01\x02\x03", 3)},
        {2000, "CHRS: CP866 2"}, {2001, "250/1 2"},  {2002, "250/1"},
        {2003, "HUB XMA"},     {2004, "-0300"},   {2000, "TID: hpt 1.9"},
    };
    a.attribute = 0x02000000 | 0x00002000 | 0x00001000;
    a.body = "First body line\rsecond\r";
    // A deleted message keeps its index record and number, so the next number still counts it.
    jc::BuildMsg deleted;
    deleted.subs = {{2, "Carol"}, {3, "Dave"}, {6, "gone"}};
    deleted.body = "deleted text\r";
    deleted.deleted = true;
    jc::BuildMsg c;
    c.date_written = 0x61000000;
    c.subs = {{3, "Sysop"}, {6, "no sender, no addresses"}};
    c.body = "third\r";
    // The reply refers to number 100, the BaseMsgNum that build_base is given.
    c.reply_to = 100;
    c.cost = 7;
    return {a, deleted, c};
}

TEST(JamWrite, AppendingToAForeignBaseKeepsEveryOldByte) {
    TempDir tmp;
    const std::string stem = tmp.file("netmail");
    const std::string reserved = std::string("\x2a\x00\x00\x00", 4) + "private data of another tosser";
    // The base starts at number 100 with ModCounter 41 and the reserved bytes above, holding the
    // three messages of foreign_messages.
    jc::build_base(stem, 100, 41, 0x12345678, reserved, foreign_messages());
    const auto before = snapshot(stem);
    expect_consistent(stem, false);
    {
        JamBase b(stem);
        ASSERT_EQ(b.open_status, 0);
        ASSERT_EQ(b.write("Coordinator", "appended", "new text"), 0);
        // 100 + 3 existing index records (the deleted one included) gives 103.
        EXPECT_EQ(b.mb.GETMSGNUM(), 103);
    }
    const auto after = snapshot(stem);
    for (const char* ext : {".jdt", ".jdx", ".jhr"}) {
        const std::string& old = before.at(ext);
        const std::string& now = after.at(ext);
        ASSERT_GT(now.size(), old.size()) << ext;
        if (std::string_view(ext) == ".jhr") {
            // Only the two counters of the base header change.
            EXPECT_EQ(now.substr(0, 8), old.substr(0, 8));
            EXPECT_EQ(jc::le32(now, 8), 42u);   // ModCounter 41 + 1
            EXPECT_EQ(jc::le32(now, 12), 3u);   // ActiveMsgs 2 + 1
            // Everything from byte 16 to the old end is compared: the other tosser's reserved
            // bytes and all old message headers.
            EXPECT_EQ(now.substr(16, old.size() - 16), old.substr(16)) << "reserved bytes and headers";
        } else {
            EXPECT_EQ(now.substr(0, old.size()), old) << ext;
        }
    }
    // Appending does not touch the empty last-read file.
    EXPECT_EQ(after.at(".jlr"), "");
    expect_consistent(stem, false);
    const jc::Base base = jc::read_base(stem, false);
    ASSERT_EQ(base.msgs.size(), 3u);
    const jc::Msg& ours = base.msgs[2];
    EXPECT_EQ(ours.number, 103u);
    // The new header and text start exactly at the old ends of their files, so nothing old was
    // overwritten.
    EXPECT_EQ(ours.hdr_offset, before.at(".jhr").size());
    EXPECT_EQ(ours.txt_offset, before.at(".jdt").size());
    EXPECT_EQ(ours.body, "new text\r");
    EXPECT_EQ(ours.sub(jam::k_sf_receivername), "Coordinator");
}

// Runs `action` in a child whose files may not grow past `limit` bytes;
// the child's exit code.
int with_file_limit(rlim_t limit, const std::function<int()>& action) {
    // The limit is set in a forked child so the test process's own files stay unlimited.
    const pid_t pid = fork();
    if (pid == 0) {
        // The alarm kills a child that hangs, so wait_child returns instead of blocking the test.
        alarm(30);
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // child, so WRITEMSG can report it.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{limit, limit};
        setrlimit(RLIMIT_FSIZE, &lim);
        // _exit skips the parent's atexit handlers and destructors that the forked child
        // inherited.
        _exit(action());
    }
    return testing::wait_child(pid);
}

TEST(JamWrite, FailedWriteCutsEveryFileBack) {
    // 8192 bytes is the size limit for every file of the base in the child.
    constexpr rlim_t k_limit = 8192;
    struct Case {
        const char* what;
        std::string body;   // text lines of the message
        int kludges;        // control lines of 200 characters
        int padding;        // empty index records added beforehand
    };
    // Each case makes the write fail at a later step: a 9000-byte body exceeds the text file
    // limit. Forty control lines of about 200 characters exceed it in the header. A full index
    // leaves no room for one more record.
    const Case cases[] = {
        {"body does not fit", std::string(9000, 'b'), 0, 0},
        {"header does not fit, body written", "short", 40, 0},
        {"index does not fit, body and header written", "short", 0, 1023},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string stem = tmp.file("netmail");
        {
            JamBase b(stem);
            ASSERT_EQ(b.write("Coordinator", "first"), 0);
        }
        if (c.padding > 0) {
            // Records of deleted messages fill the index up to the limit.
            std::string jdx = read_file(stem + ".jdx");
            // One 8-byte record plus 1023 padding records of 0xff bytes: 8 + 8184 = 8192, exactly
            // the limit.
            jdx += std::string(static_cast<std::size_t>(c.padding) * 8, '\xff');
            write_file(stem + ".jdx", jdx);
            ASSERT_EQ(jdx.size(), k_limit);
        }
        const auto before = snapshot(stem);
        // Each failing step returns its own code, 100 to 103, so rc shows where the child stopped;
        // 0 only when WRITEMSG reported k_status_no_space and the close succeeded.
        const int rc = with_file_limit(k_limit, [&] {
            TJamMsgBase mb;
            if (!mb.INIT()) return 100;
            mb.SETMSGPATH(stem);
            if (mb.OPENMSGBASE() != 0) return 101;
            mb.SETMAILTYPE(MMTNETMAIL);
            mb.STARTNEWMSG();
            mb.SETTO("Coordinator");
            for (int i = 0; i < c.kludges; ++i) mb.DOSTRINGLN("\x01X-KLUDGE-" + std::to_string(i) + ": " + std::string(188, 'k'));
            mb.DOSTRINGLN(c.body);
            const std::uint16_t st = mb.WRITEMSG();
            if (st != k_status_no_space) return 102;
            return mb.CLOSEMSGBASE() == 0 ? 0 : 103;
        });
        EXPECT_EQ(rc, 0);
        // Every file is back to its earlier bytes, including the parts of body and header already
        // written before the failure.
        EXPECT_EQ(snapshot(stem), before);
        // The base takes the next message as if nothing had happened.
        JamBase b(stem);
        ASSERT_EQ(b.write("Coordinator", "second"), 0);
        // The padding records count as messages: with 1023 of them the next number is 1025,
        // otherwise 2.
        EXPECT_EQ(b.mb.GETMSGNUM(), 2 + c.padding);
        // The padded index is checked as not packed, because its records belong to no header.
        expect_consistent(stem, c.padding == 0);
    }
}

// Damage done to a base of two messages, and whether an object that opened
// the base before can still notice it (a removed header file it cannot).
struct Damage {
    const char* what;
    // Changes the files of a base in place, given its stem.
    std::function<void(const std::string& stem)> apply;
    // False when the damage cannot be seen through an object that already holds the base open.
    bool seen_when_open;
};

// Overwrites data.size() bytes at `at`, growing the file when the data runs past its end.
// std::string::replace throws if `at` is beyond the end.
void patch(const std::string& path, std::size_t at, const std::string& data) {
    std::string content = read_file(path);
    content.replace(at, data.size(), data);
    write_file(path, content);
}

std::string le32(std::uint32_t v) {
    std::string s;
    jc::put32(s, v);
    return s;
}

// The last 4 bytes of the index are the header offset in the newest index record; offset 4 of each
// record holds its header offset.
std::uint32_t newest_header(const std::string& stem) {
    const std::string jdx = read_file(stem + ".jdx");
    return jc::le32(jdx, jdx.size() - 4);
}

TEST(JamWrite, DamagedBaseGivesAStatusAndIsNeitherWrittenNorFatal) {
    // Lock attempts give up within milliseconds, so a base that refuses work does not slow the
    // test.
    testing::FastLocks fast;
    const Damage cases[] = {
        {"base header signature", [](const std::string& s) { patch(s + ".jhr", 0, "JAX"); }, true},
        {"header file shorter than the base header",
         [](const std::string& s) { std::filesystem::resize_file(s + ".jhr", 1000); }, true},
        {"index of partial records", [](const std::string& s) { patch(s + ".jdx", 16, "abc"); }, true},
        // Older records count as much as the newest.
        {"first index record beyond the header file",
         [](const std::string& s) { patch(s + ".jdx", 4, le32(1u << 20)); }, true},
        {"first index record inside the base header",
         [](const std::string& s) { patch(s + ".jdx", 4, le32(512)); }, true},
        {"newest header without signature",
         [](const std::string& s) { patch(s + ".jhr", newest_header(s), "XXXX"); }, true},
        {"newest header's subfields beyond the file",
         [](const std::string& s) { patch(s + ".jhr", newest_header(s) + 8, le32(0x10000000)); }, true},
        {"newest body beyond the text file",
         [](const std::string& s) { patch(s + ".jhr", newest_header(s) + 64, le32(0x7000)); }, true},
        {"header file gone, body and index left",
         [](const std::string& s) { std::filesystem::remove(s + ".jhr"); }, false},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        TempDir tmp;
        const std::string stem = tmp.file("netmail");
        // `early` opens the base before the damage and `late` after it, so the checks cover both
        // opening and later writing.
        JamBase early(stem);
        ASSERT_EQ(early.write("One", "first"), 0);
        ASSERT_EQ(early.write("Two", "second"), 0);
        d.apply(stem);
        const auto before = snapshot(stem);

        JamBase late(stem);
        EXPECT_EQ(late.open_status, jam::k_st_damaged);
        if (d.seen_when_open) {
            // An object opened before the damage must still refuse to write on it, except when the
            // header file was removed.
            EXPECT_EQ(early.write("Three", "third"), jam::k_st_damaged);
        }
        // Reading what is left neither crashes nor runs away.
        TJamMsgBase& mb = early.mb;
        int seen = 0;
        // At most 10 messages and 100000 characters each are read, so a damaged base cannot make
        // the loop run forever.
        for (mb.SEEKFIRST(0); mb.SEEKFOUND() && seen < 10; mb.SEEKNEXT(), ++seen) {
            mb.MSGTXTSTARTUP();
            for (int n = 0; !mb.EOM && n < 100000; ++n) (void)mb.GETCHAR();
            EXPECT_TRUE(mb.EOM);
        }
        EXPECT_LE(seen, 2);
        // Neither the refused open, the refused write nor the reading changed any file.
        EXPECT_EQ(snapshot(stem), before);
    }
}

}  // namespace
}  // namespace quilt
