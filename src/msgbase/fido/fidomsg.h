#pragma once
// TFidoMsgBase: a netmail area kept as a directory of stored messages, one
// file <number>.msg per message: a 190-byte header followed by the text and
// one NUL byte.
//
// A new message is built in a temporary file of the same directory (a bare
// number, claimed exclusively) and published by a rename to the next free
// number that never replaces an existing message, so the mailer only ever
// sees complete messages and two writers never overwrite each other.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "msgbase/buffile.h"
#include "msgbase/msgbase.h"
#include "util/text.h"

namespace quilt {

// Offsets and sizes of the stored-message header.
namespace fidomsg {
constexpr std::int32_t HDR_FROM = 0;        // 36 bytes, NUL-terminated
constexpr std::int32_t HDR_TO = 36;         // 36 bytes, NUL-terminated
constexpr std::int32_t HDR_SUBJ = 72;       // 72 bytes, NUL-terminated
constexpr std::int32_t HDR_DATE = 144;      // 20 bytes: "DD Mon YY  HH:MM:SS" + NUL
constexpr std::int32_t HDR_TIME = 155;      // time part of the date text
constexpr std::int32_t HDR_TIMESREAD = 164; // word
constexpr std::int32_t HDR_DESTNODE = 166;  // word
constexpr std::int32_t HDR_ORIGNODE = 168;  // word
constexpr std::int32_t HDR_COST = 170;      // word
constexpr std::int32_t HDR_ORIGNET = 172;   // word
constexpr std::int32_t HDR_DESTNET = 174;   // word
constexpr std::int32_t HDR_WRITTEN = 176;   // DOS date stamp, time word first
constexpr std::int32_t HDR_ARRIVED = 180;   // DOS date stamp, time word first
constexpr std::int32_t HDR_REPLYTO = 184;   // word
constexpr std::int32_t HDR_ATTR = 186;      // word
constexpr std::int32_t HDR_NEXTREPLY = 188; // word
constexpr std::int32_t HDR_SIZE = 190;      // text starts here
constexpr std::size_t NAME_LEN = 35;
constexpr std::size_t SUBJ_LEN = 71;

// Attribute bits.
constexpr std::uint16_t ATTR_PRIVATE = 0x0001;
constexpr std::uint16_t ATTR_CRASH = 0x0002;
constexpr std::uint16_t ATTR_RCVD = 0x0004;
constexpr std::uint16_t ATTR_SENT = 0x0008;
constexpr std::uint16_t ATTR_FATTACH = 0x0010;
constexpr std::uint16_t ATTR_KILLSENT = 0x0080;
constexpr std::uint16_t ATTR_LOCAL = 0x0100;
constexpr std::uint16_t ATTR_HOLD = 0x0200;
constexpr std::uint16_t ATTR_FILEREQ = 0x0800;
constexpr std::uint16_t ATTR_REQRCPT = 0x1000;
constexpr std::uint16_t ATTR_ISRCPT = 0x2000;
constexpr std::uint16_t ATTR_REQAUDIT = 0x4000;

// Start-up errors kept in ERROR.
constexpr std::uint16_t ERR_MSG_MISSING = 200;
constexpr std::uint16_t ERR_NO_AREA = 500;
constexpr std::uint16_t ERR_MSG_OPEN = 1000;
constexpr std::uint16_t ERR_NO_TEMPNAME = 1001;
constexpr std::uint16_t ERR_TEMP_OPEN = 1002;
// WRITEMSG: the area already holds message 65535.
constexpr std::uint16_t ERR_NUMBERS_EXHAUSTED = 1003;
// How many times WRITEMSG looks for a new number when another program takes
// the one it chose between the scan and the rename.
constexpr int PUBLISH_ATTEMPTS = 20;
constexpr std::int32_t MAX_MSGNUM = 65535;
}  // namespace fidomsg

// Work area of TFidoMsgBase.
struct TFidoMsgState {
    TBufFile MSGFILE{1024};
    std::int32_t TEXTCTR = fidomsg::HDR_SIZE;
    Text<130> TMPNAME;
    bool TMPOPEN = false;
    bool MSGOPEN = false;
    std::uint16_t ERROR = 0;
    Text<128> NETMAILPATH;
    TMsgAddr DEST;
    TMsgAddr ORIG;
    std::int32_t MSGSTART = 0, MSGEND = 0, MSGSIZE = 0;
    std::uint16_t DEFAULTZONE = 1;
    Text<8> QDATE;
    Text<5> QTIME;
    std::int32_t CURRMSG = 0;
    bool SEEKOVER = false;
    TMsgMailType MAILTYPE = MMTNORMAL;
    std::array<std::uint8_t, 8193> MSGPRESENT{};

    // Read side: the header and text of the stored message last opened.
    std::array<std::uint8_t, fidomsg::HDR_SIZE> header{};
    std::string text;  // from offset 190 up to (not including) the NUL
};

class TFidoMsgBase : public TMsgBase {
public:
    TFidoMsgBase();
    ~TFidoMsgBase() override;

    bool INIT() override;
    std::uint8_t GETID() override { return 3; }
    void SETMSGPATH(std::string_view ST) override;
    std::uint16_t OPENMSGBASE() override;
    std::uint16_t CLOSEMSGBASE() override { return 0; }
    std::uint16_t CREATEMSGBASE(std::uint16_t MAXMSG, std::uint16_t MAXDAYS) override;
    bool MSGBASEEXISTS() override;
    void SETDEST(const TMsgAddr& ADDR) override;
    void SETORIG(const TMsgAddr& ADDR) override;
    void SETFROM(std::string_view NAME) override;
    void SETTO(std::string_view NAME) override;
    void SETSUBJ(std::string_view STR) override;
    void SETCOST(std::uint16_t SCOST) override;
    void SETREFER(std::int32_t SREFER) override;
    void SETSEEALSO(std::int32_t SALSO) override;
    void SETDATE(std::string_view SDATE) override;
    void SETTIME(std::string_view STIME) override;
    void SETLOCAL(bool LS) override;
    void SETRCVD(bool RS) override;
    bool SETREAD(bool RS) override;
    void SETPRIV(bool PS) override;
    void SETCRASH(bool SS) override;
    void SETKILLSENT(bool SS) override;
    void SETSENT(bool SS) override;
    void SETFATTACH(bool SS) override;
    void SETREQRCT(bool SS) override;
    void SETREQAUD(bool SS) override;
    void SETRETRCT(bool SS) override;
    void SETFILEREQ(bool SS) override;
    void SETHOLD(bool SH) override;
    void DOSTRING(std::string_view STR) override;
    void DOCHAR(char CH) override;
    void DOSTRINGLN(std::string_view STR) override;
    std::uint16_t WRITEMSG() override;
    char GETCHAR() override;
    std::string GETFROM() override;
    std::string GETTO() override;
    std::string GETSUBJ() override;
    std::uint16_t GETCOST() override;
    std::string GETDATE() override;
    std::string GETTIME() override;
    std::int32_t GETREFER() override;
    std::int32_t GETSEEALSO() override;
    std::int32_t GETMSGNUM() override;
    void GETORIG(TMsgAddr& ADDR) override;
    void GETDEST(TMsgAddr& ADDR) override;
    bool ISLOCAL() override;
    bool ISCRASH() override;
    bool ISKILLSENT() override;
    bool ISSENT() override;
    bool ISFATTACH() override;
    bool ISREQRCT() override;
    bool ISREQAUD() override;
    bool ISRETRCT() override;
    bool ISFILEREQ() override;
    bool ISRCVD() override;
    bool ISREAD() override;
    bool ISPRIV() override;
    bool ISHOLD() override;
    bool ISDELETED() override;
    bool ISECHOED() override { return true; }
    std::int32_t GETMSGLOC() override;
    void SETMSGLOC(std::int32_t ML) override;
    void INITMSGHDR() override;
    void MSGTXTSTARTUP() override;
    void STARTNEWMSG() override;
    void SEEKFIRST(std::int32_t MSGNUM) override;
    void SEEKNEXT() override;
    void SEEKPRIOR() override;
    bool SEEKFOUND() override;
    std::int32_t GETHIGHMSGNUM() override;
    void SETMAILTYPE(TMsgMailType MT) override;
    std::uint16_t GETSUBAREA() override { return 0; }
    void REWRITEHDR() override {}
    void DELETEMSG() override;
    std::int32_t NUMBEROFMSGS() override;
    std::int32_t GETLASTREAD() override;
    void SETLASTREAD(std::int32_t LR) override;
    std::int32_t GETTXTPOS() override;
    void SETTXTPOS(std::int32_t TP) override;
    std::int32_t GETREALMSGNUM() override;
    void SETDEFAULTZONE(std::uint16_t DZ) override;

    // The last start-up error (see fidomsg::ERR_*), 0 when none.
    std::uint16_t last_error() const { return FM ? FM->ERROR : 0; }
    // Path of the stored message numbered n.
    std::string msg_path(std::int32_t n) const;
    // Reads the date text of a header ("DD Mon YY  HH:MM:SS") into MM-DD-YY
    // and HH:MM; false when it is not in that form.
    static bool CVTDATE(std::string_view text, std::string& date, std::string& time);

private:
    void RESCAN();
    void REMOVETMP();
    void close_read_msg();
    bool claim_temp_file();
    void LINESTART();
    void CHECKLINE(std::string_view line);
    bool present(std::int32_t n) const;
    void mark_present(std::int32_t n, bool on);
    // Header and text writes into the message being built; nothing happens
    // without one.
    void BUFFERWORD(std::int32_t offset, std::uint16_t value);
    void BUFFERLONG(std::int32_t offset, std::uint32_t value);
    void BUFFERBYTE(std::int32_t offset, std::uint8_t value);
    void BUFFERNULLSTRING(std::int32_t offset, std::size_t field, std::string_view s);
    std::uint8_t read_byte(std::int32_t offset);
    void set_attr(std::uint16_t bit, bool on);
    bool test_attr(std::uint16_t bit) const;
    std::uint16_t header_word(std::int32_t offset) const;

    std::unique_ptr<TFidoMsgState> FM;
};

}  // namespace quilt
