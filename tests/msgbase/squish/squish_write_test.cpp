// Writing into a Squish base: the bytes of a new message, the reuse of free
// frames, the message limit, the full index and damaged bases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "msgbase/squish/squish.h"
#include "squish_check.h"
#include "support/tempdir.h"
#include "util/binio.h"
#include "util/generalp.h"

namespace quilt::sqtest {

TBaseView check_base(const std::string& fn) {
    using binio::get16;
    using binio::get32;
    TBaseView v;
    std::string d = testing::read_file(fn + ".sqd");
    std::string x = testing::read_file(fn + ".sqi");
    auto at = [&](std::size_t off) {
        return reinterpret_cast<const std::uint8_t*>(d.data()) + off;
    };
    if (d.size() < 256) return v.problem = "short data file", v;
    v.nummsg = get32(at(4));
    v.uid = get32(at(20));
    v.endframe = get32(at(120));
    v.firstfree = get32(at(112));
    v.lastfree = get32(at(116));
    if (get32(at(8)) != v.nummsg) return v.problem = "HIGHMSG != NUMMSG", v;
    if (v.endframe > d.size()) return v.problem = "ENDFRAME past the file", v;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    auto walk = [&](std::uint32_t pos, std::uint16_t type, std::uint32_t last,
                    std::vector<std::uint32_t>& out) {
        std::uint32_t prev = 0;
        while (pos != 0) {
            if (pos < 256 || pos + 28 > v.endframe) return std::string("frame outside the data");
            if (get32(at(pos)) != k_sq_frame_id) return std::string("frame without signature");
            if (get16(at(pos + 24)) != type) return std::string("frame of the wrong type");
            if (get32(at(pos + 8)) != prev) return std::string("back link wrong");
            std::uint32_t len = get32(at(pos + 12));
            if (pos + 28 + len > v.endframe) return std::string("frame runs past ENDFRAME");
            if (type == k_sq_frame_msg && get32(at(pos + 16)) > len)
                return std::string("MSGLENGTH > FRAMELENGTH");
            if (out.size() > 100000) return std::string("chain loops");
            out.push_back(pos);
            spans.emplace_back(pos, pos + 28 + len);
            prev = pos;
            pos = get32(at(pos + 4));
        }
        if (prev != last) return std::string("chain does not end at its last frame");
        return std::string();
    };
    v.problem = walk(get32(at(104)), k_sq_frame_msg, get32(at(108)), v.frames);
    if (v.problem.empty())
        v.problem = walk(v.firstfree, k_sq_frame_free, v.lastfree, v.free_frames);
    if (!v.problem.empty()) return v;
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second) return v.problem = "frames overlap", v;
    if (v.frames.size() != v.nummsg) return v.problem = "chain length != NUMMSG", v;
    // Records past the count are no part of the base (other software may
    // leave them); records within it must all be there.
    if (x.size() < 12u * v.nummsg) return v.problem = "index shorter than NUMMSG", v;
    for (std::uint32_t i = 0; i < v.nummsg; ++i) {
        auto rec = reinterpret_cast<const std::uint8_t*>(x.data()) + 12 * i;
        std::uint32_t pos = v.frames[i];
        if (get32(rec) != pos) return v.problem = "index OFS != chain order", v;
        v.uids.push_back(get32(rec + 4));
        if (i > 0 && v.uids[i] <= v.uids[i - 1]) return v.problem = "UMSGIDs not ascending", v;
        if (v.uids[i] >= v.uid) return v.problem = "UMSGID not below UID", v;
        std::uint32_t hdr = pos + get16(at(130));
        if (get32(rec + 8) != SQHASHNAME(binio::get_az(at(hdr + 40), 36)))
            return v.problem = "index hash wrong", v;
        v.subjects.push_back(binio::get_az(at(hdr + 76), 72));
    }
    return v;
}

}  // namespace quilt::sqtest

namespace quilt {
namespace {

using binio::get16;
using binio::get32;
using sqtest::check_base;

const std::uint8_t* u8(const std::string& s, std::size_t off = 0) {
    return reinterpret_cast<const std::uint8_t*>(s.data()) + off;
}

// Overwrites bytes of a file in place.
void patch32(const std::string& path, std::size_t off, std::uint32_t v) {
    std::string d = testing::read_file(path);
    ASSERT_GE(d.size(), off + 4);
    binio::put32(reinterpret_cast<std::uint8_t*>(d.data()) + off, v);
    testing::write_file(path, d);
}

class SquishWrite : public ::testing::Test {
protected:
    void SetUp() override {
        fn = dir.path() + "/netmail";
        set_clock([] {
            TDateTimeRec t;
            t.YEAR = 2001, t.MONTH = 3, t.DAY = 4, t.HOUR = 5, t.MIN = 6, t.SEC = 8;
            return t;
        });
    }
    void TearDown() override { set_clock({}); }

    void create(std::uint16_t maxmsg = 0) {
        TSquishMsgBase sq;
        ASSERT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn);
        ASSERT_EQ(sq.CREATEMSGBASE(maxmsg, 0), 0);
    }

    // Opens the base, writes one message to "Coordinator" with the subject
    // and text given, closes it; the result of WRITEMSG.
    std::uint16_t write(const std::string& subj, const std::string& text) {
        TSquishMsgBase sq;
        if (!sq.INIT()) return 0xFFFF;
        sq.SETMSGPATH(fn + ".sqd");
        std::uint16_t rc = sq.OPENMSGBASE();
        if (rc != 0) return rc;
        sq.SETMAILTYPE(MMTNETMAIL);
        sq.STARTNEWMSG();
        sq.SETFROM("Quillet/2 0.9beta6");
        sq.SETTO("Coordinator");
        sq.SETSUBJ(subj);
        sq.SETDATE("03-07-98");
        sq.SETTIME("17:05");
        sq.DOSTRING(text);
        rc = sq.WRITEMSG();
        sq.CLOSEMSGBASE();
        return rc;
    }

    std::string sqd() { return testing::read_file(fn + ".sqd"); }
    std::string sqi() { return testing::read_file(fn + ".sqi"); }

    testing::TempDir dir;
    std::string fn;
};

TEST_F(SquishWrite, CreatedBaseHeader) {
    create(50);
    std::string d = sqd();
    ASSERT_EQ(d.size(), 256u);
    EXPECT_EQ(get16(u8(d, 0)), 256);              // LEN
    EXPECT_EQ(get32(u8(d, 4)), 0u);               // NUMMSG
    EXPECT_EQ(get32(u8(d, 20)), 1u);              // UID
    EXPECT_EQ(binio::get_az(u8(d, 24), 80), fn);  // BASE
    EXPECT_EQ(get32(u8(d, 104)), 0u);             // BEGINFRAME
    EXPECT_EQ(get32(u8(d, 120)), 256u);           // ENDFRAME
    EXPECT_EQ(get32(u8(d, 124)), 50u);            // MAXMSG
    EXPECT_EQ(get16(u8(d, 130)), 28);             // SQHDRSIZE
    EXPECT_TRUE(testing::exists(fn + ".sqi"));
    EXPECT_TRUE(testing::exists(fn + ".sql"));
    EXPECT_EQ(sqi().size(), 0u);
}

TEST_F(SquishWrite, FirstMessageBytes) {
    create();
    TSquishMsgBase sq;
    ASSERT_TRUE(sq.INIT());
    sq.SETMSGPATH(fn);
    ASSERT_EQ(sq.OPENMSGBASE(), 0);
    sq.STARTNEWMSG();
    sq.SETFROM("Quillet/2 0.9beta6");
    sq.SETORIG(TMsgAddr{2, 240, 5, 1, {}});
    sq.SETTO("Coordinator");
    sq.SETDEST(TMsgAddr{2, 240, 0, 0, {}});
    sq.SETSUBJ("NET240.UPD received: No errors");
    sq.SETLOCAL(true);
    sq.SETCRASH(true);
    sq.SETKILLSENT(true);
    sq.SETDATE("03-07-98");
    sq.SETTIME("17:05");
    sq.DOKLUDGELN("\x01MSGID: 2:240/5.1 0000002a");
    sq.DOKLUDGELN("\x01PID: Quillet/2 0.9beta6");
    sq.DOSTRINGLN("OK");
    ASSERT_EQ(sq.WRITEMSG(), 0);
    EXPECT_FALSE(sq.locked());
    ASSERT_EQ(sq.CLOSEMSGBASE(), 0);

    const std::string control = std::string("\x01MSGID: 2:240/5.1 0000002a") +  // 26 bytes
                                "\x01PID: Quillet/2 0.9beta6" +                 // 24 bytes
                                std::string(1, '\0');                           // end of the area
    const std::string text = "OK\r" + std::string(1, '\0');
    const std::uint32_t msglen = 238 + static_cast<std::uint32_t>(control.size() + text.size());
    std::string d = sqd();
    ASSERT_EQ(d.size(), 256u + 28 + msglen);
    // base header
    EXPECT_EQ(get32(u8(d, 4)), 1u);                    // NUMMSG
    EXPECT_EQ(get32(u8(d, 8)), 1u);                    // HIGHMSG
    EXPECT_EQ(get32(u8(d, 20)), 2u);                   // UID
    EXPECT_EQ(get32(u8(d, 104)), 256u);                // BEGINFRAME
    EXPECT_EQ(get32(u8(d, 108)), 256u);                // LASTFRAME
    EXPECT_EQ(get32(u8(d, 112)), 0u);                  // FIRSTFREE
    EXPECT_EQ(get32(u8(d, 116)), 0u);                  // LASTFREE
    EXPECT_EQ(get32(u8(d, 120)), 256u + 28 + msglen);  // ENDFRAME
    // frame header at 256
    EXPECT_EQ(get32(u8(d, 256)), 0xAFAE4453u);  // ID
    EXPECT_EQ(get32(u8(d, 260)), 0u);           // NEXTFRAME
    EXPECT_EQ(get32(u8(d, 264)), 0u);           // PREVFRAME
    EXPECT_EQ(get32(u8(d, 268)), msglen);       // FRAMELENGTH
    EXPECT_EQ(get32(u8(d, 272)), msglen);       // MSGLENGTH
    EXPECT_EQ(get32(u8(d, 276)), 51u);          // CONTROLLENGTH: 26 + 24 + NUL
    EXPECT_EQ(get16(u8(d, 280)), 0);            // FRAMETYPE message
    // message header at 284
    EXPECT_EQ(get32(u8(d, 284)), 0x0182u);                           // ATTR local|crash|kill/sent
    EXPECT_EQ(binio::get_az(u8(d, 288), 36), "Quillet/2 0.9beta6");  // MSGFROM
    EXPECT_EQ(binio::get_az(u8(d, 324), 36), "Coordinator");         // MSGTO
    EXPECT_EQ(binio::get_az(u8(d, 360), 72), "NET240.UPD received: No errors");
    EXPECT_EQ(get16(u8(d, 432)), 2);            // ORIG zone
    EXPECT_EQ(get16(u8(d, 434)), 240);          // ORIG net
    EXPECT_EQ(get16(u8(d, 436)), 5);            // ORIG node
    EXPECT_EQ(get16(u8(d, 438)), 1);            // ORIG point
    EXPECT_EQ(get16(u8(d, 444)), 0);            // DEST node
    EXPECT_EQ(get32(u8(d, 448)), 0x88A02467u);  // DATEWRITTEN 1998-03-07 17:05:00
    EXPECT_EQ(get32(u8(d, 452)), 0x28C42A64u);  // DATEARRIVED 2001-03-04 05:06:08, date word first
    EXPECT_EQ(binio::get_az(u8(d, 502), 20), "07 Mar 98  17:05:00");  // AZDATE
    // the control area right after the message header, then the text
    EXPECT_EQ(d.substr(522, 51), control);
    EXPECT_EQ(d.substr(522 + 51), text);
    // index: one record (256, 1, hash of "Coordinator")
    std::string x = sqi();
    ASSERT_EQ(x.size(), 12u);
    EXPECT_EQ(get32(u8(x, 0)), 256u);
    EXPECT_EQ(get32(u8(x, 4)), 1u);
    EXPECT_EQ(get32(u8(x, 8)), 0x0B0EEFE2u);
}

// The control area as DOKLUDGELN builds it from the lines given.
TEST_F(SquishWrite, ControlAreaBytes) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::string area;  // the CONTROLLENGTH bytes after the message header
    };
    const Case cases[] = {
        {"no control lines: no area", {}, ""},
        {"one line and the NUL", {"\x01TOPT 3"}, std::string("\x01TOPT 3") + '\0'},
        {"^A added where it is missing, line ends dropped",
         {"FMPT 1\r", "\x01INTL 2:240/0 2:240/5\r\n"},
         std::string("\x01"
                     "FMPT 1\x01INTL 2:240/0 2:240/5") +
             '\0'},
        {"a line that does not fit whole is left out",
         {std::string(4000, 'a'), std::string(100, 'b'), "\x01PID: x"},
         "\x01" + std::string(4000, 'a') + "\x01PID: x" + '\0'},
    };
    for (const auto& c : cases) {
        create();
        TSquishMsgBase sq;
        ASSERT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn);
        ASSERT_EQ(sq.OPENMSGBASE(), 0);
        sq.STARTNEWMSG();
        for (const auto& l : c.lines) sq.DOKLUDGELN(l);
        sq.DOSTRINGLN("body");
        ASSERT_EQ(sq.WRITEMSG(), 0) << c.what;
        sq.CLOSEMSGBASE();
        const std::string d = sqd();
        const std::uint32_t clen = static_cast<std::uint32_t>(c.area.size());
        EXPECT_EQ(get32(u8(d, 276)), clen) << c.what;            // CONTROLLENGTH
        EXPECT_EQ(get32(u8(d, 272)), 238 + clen + 6) << c.what;  // MSGLENGTH: "body\r" + NUL
        EXPECT_TRUE(d.substr(522, clen) == c.area) << c.what;
        EXPECT_EQ(d.substr(522 + clen), std::string("body\r") + '\0') << c.what;
    }
}

TEST_F(SquishWrite, LongTextAndNamesAreCut) {
    create();
    TSquishMsgBase sq;
    ASSERT_TRUE(sq.INIT());
    sq.SETMSGPATH(fn);
    ASSERT_EQ(sq.OPENMSGBASE(), 0);
    sq.STARTNEWMSG();
    sq.SETTO(std::string(40, 'T'));
    sq.SETFROM(std::string(40, 'F'));
    sq.SETSUBJ(std::string(80, 'S'));
    sq.DOSTRING(std::string(35000, 'x'));
    ASSERT_EQ(sq.WRITEMSG(), 0);
    sq.CLOSEMSGBASE();
    std::string d = sqd();
    EXPECT_EQ(get32(u8(d, 272)), 238u + 34000u);  // MSGLENGTH: no room for the NUL
    EXPECT_EQ(d.size(), 256u + 28 + 238 + 34000);
    EXPECT_EQ(d.back(), 'x');
    EXPECT_EQ(binio::get_az(u8(d, 324), 36), std::string(34, 'T'));  // 34 and a NUL
    EXPECT_EQ(binio::get_az(u8(d, 288), 36), std::string(34, 'F'));
    EXPECT_EQ(binio::get_az(u8(d, 360), 72), std::string(71, 'S'));
}

TEST_F(SquishWrite, FreeFrameReusedOnlyWhenLonger) {
    create();
    ASSERT_EQ(write("one", std::string(50, 'a')), 0);
    ASSERT_EQ(write("two", std::string(50, 'b')), 0);
    ASSERT_EQ(write("three", std::string(50, 'c')), 0);
    const std::uint32_t framelen = 238 + 51;  // text and its NUL
    const std::uint32_t second = 256 + 28 + framelen;
    {
        TSquishMsgBase sq;
        ASSERT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn);
        ASSERT_EQ(sq.OPENMSGBASE(), 0);
        ASSERT_TRUE(sq.KILLMSG(2));
        EXPECT_FALSE(sq.KILLMSG(2));  // gone already
    }
    std::string d = sqd();
    EXPECT_EQ(get32(u8(d, 112)), second);     // FIRSTFREE
    EXPECT_EQ(get32(u8(d, 116)), second);     // LASTFREE
    EXPECT_EQ(get16(u8(d, second + 24)), 1);  // FRAMETYPE free
    const std::uint32_t end = get32(u8(d, 120));

    // Exactly as long as the free frame: not taken, appended instead.
    ASSERT_EQ(write("exact", std::string(50, 'd')), 0);
    auto v = check_base(fn);
    ASSERT_EQ(v.problem, "");
    EXPECT_EQ(v.frames.back(), end);
    EXPECT_EQ(v.free_frames, std::vector<std::uint32_t>{second});

    // One byte shorter than the free frame: takes it and keeps its length.
    ASSERT_EQ(write("shorter", std::string(49, 'e')), 0);
    v = check_base(fn);
    ASSERT_EQ(v.problem, "");
    EXPECT_EQ(v.frames.back(), second);
    EXPECT_TRUE(v.free_frames.empty());
    d = sqd();
    EXPECT_EQ(get32(u8(d, second + 12)), framelen);      // FRAMELENGTH kept
    EXPECT_EQ(get32(u8(d, second + 16)), framelen - 1);  // MSGLENGTH
    EXPECT_EQ(v.subjects, (std::vector<std::string>{"one", "three", "exact", "shorter"}));
    EXPECT_EQ(v.uids, (std::vector<std::uint32_t>{1, 3, 4, 5}));
}

TEST_F(SquishWrite, LimitDeletesOldestUnprotectedMessage) {
    create(10);
    patch32(fn + ".sqd", 12, 2);  // SKIPMSG 2
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(write("m" + std::to_string(i), "same"), 0);
    auto v = check_base(fn);
    ASSERT_EQ(v.problem, "");
    const std::uint32_t third = v.frames[2];
    const std::uint32_t fourth = v.frames[3];

    ASSERT_EQ(write("m11", "same"), 0);
    v = check_base(fn);
    ASSERT_EQ(v.problem, "");
    EXPECT_EQ(v.nummsg, 10u);
    EXPECT_EQ(v.uids, (std::vector<std::uint32_t>{1, 2, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(v.free_frames, std::vector<std::uint32_t>{third});
    EXPECT_EQ(sqi().size(), 12u * 10);  // a removal cuts the index to the count

    // The next deletion joins the end of the free chain (the equal-sized
    // free frame is not reused by an equal-sized message).
    ASSERT_EQ(write("m12", "same"), 0);
    v = check_base(fn);
    ASSERT_EQ(v.problem, "");
    EXPECT_EQ(v.uids, (std::vector<std::uint32_t>{1, 2, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(v.free_frames, (std::vector<std::uint32_t>{third, fourth}));
    EXPECT_EQ(get16(u8(sqd(), fourth + 24)), 1);  // FRAMETYPE free
}

// A base holding 16 384 messages: two real frames, the index filled up with
// records for the second one (only entry 1 and the last frame are followed).
class SquishFull : public SquishWrite {
protected:
    void build(std::uint32_t maxmsg) {
        create();
        ASSERT_EQ(write("first", "aaaa"), 0);
        ASSERT_EQ(write("last", "bbbb"), 0);
        std::string x = sqi();
        std::string rec2 = x.substr(12, 12);
        for (std::uint32_t i = 2; i < k_sq_max_idx; ++i) x += rec2;
        testing::write_file(fn + ".sqi", x);
        patch32(fn + ".sqd", 4, k_sq_max_idx);  // NUMMSG
        patch32(fn + ".sqd", 8, k_sq_max_idx);  // HIGHMSG
        patch32(fn + ".sqd", 124, maxmsg);      // MAXMSG
    }
};

TEST_F(SquishFull, WithoutALimitTheWriteIsRefused) {
    build(0);
    const std::string d0 = sqd(), x0 = sqi();
    EXPECT_EQ(write("one too many", "x"), k_sq_err_no_index);
    EXPECT_TRUE(sqd() == d0);
    EXPECT_TRUE(sqi() == x0);
}

TEST_F(SquishFull, WithTheLimitReachedTheOldestMakesRoom) {
    build(k_sq_max_idx);
    const std::uint32_t first = get32(u8(sqi(), 0));
    ASSERT_EQ(write("newest", "x"), 0);
    std::string d = sqd(), x = sqi();
    EXPECT_EQ(get32(u8(d, 4)), k_sq_max_idx);  // NUMMSG still full
    ASSERT_EQ(x.size(), 12u * k_sq_max_idx);
    EXPECT_NE(get32(u8(x, 4)), 1u);                             // message 1 is gone
    EXPECT_EQ(get32(u8(x, 12u * (k_sq_max_idx - 1) + 4)), 3u);  // the new one is last
    // The deleted first frame, longer than the new message, took it.
    EXPECT_EQ(get32(u8(x, 12u * (k_sq_max_idx - 1))), first);
    EXPECT_EQ(get32(u8(d, 108)), first);  // LASTFRAME
}

TEST_F(SquishWrite, KillExcessEndsWhenItsEntryCannotBeDeleted) {
    create();
    ASSERT_EQ(write("a", "1"), 0);
    ASSERT_EQ(write("b", "2"), 0);
    patch32(fn + ".sqd", 124, 1);  // MAXMSG 1: one message too many
    struct Case {
        const char* what;
        std::uint32_t ofs;
    };
    const Case cases[] = {
        {"entry points past the end of the file", 0x00FFFFF0},
        {"entry points into the base header", 16},
        {"entry points at bytes without a frame signature", 300},
    };
    const std::string x0 = sqi();
    for (const auto& c : cases) {
        std::string x = x0;
        binio::put32(reinterpret_cast<std::uint8_t*>(x.data()), c.ofs);
        testing::write_file(fn + ".sqi", x);
        const std::string d0 = sqd();
        TSquishMsgBase sq;
        ASSERT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn);
        ASSERT_EQ(sq.OPENMSGBASE(), 0);
        sq.KILLEXCESS();  // returns instead of looping
        EXPECT_EQ(sq.error(), k_sq_err_damaged) << c.what;
        sq.CLOSEMSGBASE();
        EXPECT_TRUE(sqd() == d0) << c.what;
        EXPECT_TRUE(sqi() == x) << c.what;
    }
}

// Damaged bases: WRITEMSG refuses, and neither file changes.
TEST_F(SquishWrite, DamagedBaseMakesWriteFail) {
    create();
    ASSERT_EQ(write("a", "first"), 0);
    ASSERT_EQ(write("b", "second"), 0);
    const std::string good_d = sqd(), good_x = sqi();
    const std::uint32_t size = static_cast<std::uint32_t>(good_d.size());
    const std::uint32_t last = get32(u8(good_d, 108));
    struct Case {
        const char* what;
        std::size_t off;  // offset in the data file
        std::uint32_t value;
    };
    const Case cases[] = {
        {"ENDFRAME past the end of the file", 120, size + 1000},
        {"ENDFRAME inside the base header", 120, 100},
        {"LASTFRAME past the end of the file", 108, size + 64},
        {"LASTFRAME at bytes without a frame", 108, 300},
        {"LASTFRAME zero while BEGINFRAME is set", 108, 0},
        {"FIRSTFREE past the end of the file", 112, size + 4},
        {"NUMMSG above the index records", 4, 3},
        {"SQHDRSIZE smaller than a frame header", 130, 10},
        {"last frame's FRAMELENGTH past the file", last + 12, 0x7FFFFF00},
        {"last frame's NEXTFRAME not at the end", last + 4, 256},
        {"last frame's signature broken", last, 0x12345678},
    };
    for (const auto& c : cases) {
        testing::write_file(fn + ".sqd", good_d);
        testing::write_file(fn + ".sqi", good_x);
        if (c.off == 130) {
            std::string d = good_d;
            binio::put16(reinterpret_cast<std::uint8_t*>(d.data()) + 130,
                         static_cast<std::uint16_t>(c.value));
            testing::write_file(fn + ".sqd", d);
        } else {
            patch32(fn + ".sqd", c.off, c.value);
        }
        const std::string d0 = sqd();
        EXPECT_NE(write("c", "third"), 0) << c.what;
        EXPECT_TRUE(sqd() == d0) << c.what;
        EXPECT_TRUE(sqi() == good_x) << c.what;
    }
}

// A header that counts no message while the messages are still there (a
// chain of them, or index records naming their frames) has lost its count:
// a write would bury them under the new message. The base is refused as
// damaged and neither file changes.
TEST_F(SquishWrite, HeaderThatLostItsCountIsRefused) {
    create();
    ASSERT_EQ(write("a", "first"), 0);
    ASSERT_EQ(write("b", "second"), 0);
    const std::string good_d = sqd(), good_x = sqi();
    struct Field {
        std::size_t off;
        std::uint32_t value;
    };
    struct Case {
        const char* what;
        std::vector<Field> fields;  // in the base header
    };
    const Case cases[] = {
        {"count lost, chain kept", {{4, 0}, {8, 0}}},  // NUMMSG, HIGHMSG
        {"count and chain lost, index kept",
         {{4, 0}, {8, 0}, {104, 0}, {108, 0}}},  // NUMMSG, HIGHMSG, BEGINFRAME, LASTFRAME
        {"header made anew over the old frames",
         {{4, 0}, {8, 0}, {20, 1}, {104, 0}, {108, 0}, {120, 256}}},  // ..., UID, ENDFRAME
    };
    for (const auto& c : cases) {
        std::string d = good_d;
        for (const auto& f : c.fields)
            binio::put32(reinterpret_cast<std::uint8_t*>(d.data()) + f.off, f.value);
        testing::write_file(fn + ".sqd", d);
        testing::write_file(fn + ".sqi", good_x);
        EXPECT_EQ(write("c", "third"), k_sq_err_damaged) << c.what;
        EXPECT_TRUE(sqd() == d) << c.what;
        EXPECT_TRUE(sqi() == good_x) << c.what;
    }
}

// A free chain that cannot be trusted is not followed: the message is
// appended and nothing is written where the broken frame points.
TEST_F(SquishWrite, DamagedFreeFrameIsSkipped) {
    create();
    ASSERT_EQ(write("a", std::string(100, 'a')), 0);
    ASSERT_EQ(write("b", "b"), 0);
    {
        TSquishMsgBase sq;
        ASSERT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn);
        ASSERT_EQ(sq.OPENMSGBASE(), 0);
        ASSERT_TRUE(sq.KILLMSG(1));
    }
    struct Case {
        const char* what;
        std::size_t off;  // offset in the free frame at 256
        std::uint32_t value;
    };
    const Case cases[] = {
        {"FRAMELENGTH runs past ENDFRAME", 12, 0x00100000},
        {"frame not marked free", 24, 0},
        {"PREVFRAME of the chain's first frame set", 8, 999},
    };
    const std::string good_d = sqd(), good_x = sqi();
    const std::uint32_t end = get32(u8(good_d, 120));
    for (const auto& c : cases) {
        std::string d = good_d;
        if (c.off == 24)
            binio::put16(reinterpret_cast<std::uint8_t*>(d.data()) + 256 + 24,
                         static_cast<std::uint16_t>(c.value));
        else
            binio::put32(reinterpret_cast<std::uint8_t*>(d.data()) + 256 + c.off, c.value);
        testing::write_file(fn + ".sqd", d);
        testing::write_file(fn + ".sqi", good_x);
        ASSERT_EQ(write("c", "c"), 0) << c.what;
        std::string after = sqd();
        EXPECT_TRUE(after.substr(256, 28 + 238 + 101) == d.substr(256, 28 + 238 + 101)) << c.what;
        EXPECT_EQ(get32(u8(after, 108)), end) << c.what;  // appended at the old ENDFRAME
    }
}

// A caller holding the lock writes several messages; each is in the files,
// counted, as soon as its WRITEMSG returns.
TEST_F(SquishWrite, MessagesWrittenUnderTheCallersLock) {
    create();
    TSquishMsgBase sq;
    ASSERT_TRUE(sq.INIT());
    sq.SETMSGPATH(fn);
    ASSERT_EQ(sq.OPENMSGBASE(), 0);
    ASSERT_TRUE(sq.LOCKMSGBASE());
    for (const char* subj : {"one", "two"}) {
        sq.STARTNEWMSG();
        sq.SETTO("Coordinator");
        sq.SETSUBJ(subj);
        ASSERT_EQ(sq.WRITEMSG(), 0);
        EXPECT_TRUE(sq.locked());
        EXPECT_EQ(check_base(fn).subjects.back(), subj);
    }
    EXPECT_EQ(get32(u8(sqd(), 4)), 2u);  // NUMMSG
    ASSERT_TRUE(sq.UNLOCKMSGBASE());
    EXPECT_FALSE(sq.locked());
    auto v = check_base(fn);
    ASSERT_EQ(v.problem, "");
    EXPECT_EQ(v.subjects, (std::vector<std::string>{"one", "two"}));
}

TEST_F(SquishWrite, HeaderLength) {
    create();
    ASSERT_EQ(write("a", "x"), 0);
    const std::string good = sqd();
    struct Case {
        std::uint16_t len;
        std::uint16_t open_rc;
    };
    const Case cases[] = {
        {0, 0},                      // 0 counts as 256
        {256, 0},                    // as created
        {400, k_sq_err_header_len},  // above 356
        {357, k_sq_err_header_len},  // just above
        {100, k_sq_err_header_len},  // shorter than the header's own fields
    };
    for (const auto& c : cases) {
        std::string d = good;
        binio::put16(reinterpret_cast<std::uint8_t*>(d.data()), c.len);
        testing::write_file(fn + ".sqd", d);
        TSquishMsgBase sq;
        ASSERT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn);
        EXPECT_EQ(sq.OPENMSGBASE(), c.open_rc) << c.len;
    }
    // With LEN 0 a message is written as usual and LEN stays as it was.
    std::string d = good;
    binio::put16(reinterpret_cast<std::uint8_t*>(d.data()), 0);
    testing::write_file(fn + ".sqd", d);
    ASSERT_EQ(write("b", "y"), 0);
    EXPECT_EQ(get16(u8(sqd(), 0)), 0);
    EXPECT_EQ(check_base(fn).nummsg, 2u);
}

TEST_F(SquishWrite, OpenFailures) {
    TSquishMsgBase sq;
    ASSERT_TRUE(sq.INIT());
    sq.SETMSGPATH(fn);
    EXPECT_FALSE(sq.MSGBASEEXISTS());
    EXPECT_EQ(sq.OPENMSGBASE(), k_status_not_found);  // neither file
    create();
    std::remove((fn + ".sqi").c_str());
    EXPECT_EQ(sq.OPENMSGBASE(), k_status_not_found);  // index missing
    create();
    ASSERT_EQ(sq.OPENMSGBASE(), 0);
    EXPECT_EQ(sq.CREATEMSGBASE(0, 0), k_sq_err_base_open);  // not over an open base
    sq.CLOSEMSGBASE();
    // Writing without an open base changes nothing and says so.
    sq.STARTNEWMSG();
    EXPECT_NE(sq.WRITEMSG(), 0);
    EXPECT_EQ(sqd().size(), 256u);

    // An object without its work area (INIT never called) refuses every
    // operation instead of touching memory it does not have.
    TSquishMsgBase bare;
    bare.SETMSGPATH(fn);
    EXPECT_FALSE(bare.MSGBASEEXISTS());
    EXPECT_EQ(bare.OPENMSGBASE(), k_sq_err_not_open);
    EXPECT_EQ(bare.CREATEMSGBASE(0, 0), k_sq_err_not_open);
    EXPECT_FALSE(bare.LOCKMSGBASE());
    bare.STARTNEWMSG();
    bare.DOKLUDGELN("\x01PID: x");
    bare.DOSTRINGLN("x");
    EXPECT_EQ(bare.WRITEMSG(), k_sq_err_not_open);
    EXPECT_FALSE(bare.KILLMSG(1));
    EXPECT_FALSE(bare.WRITEIDX());
    EXPECT_EQ(bare.SQDOPEN(), k_sq_err_not_open);
    EXPECT_EQ(sqd().size(), 256u);
}

}  // namespace
}  // namespace quilt
