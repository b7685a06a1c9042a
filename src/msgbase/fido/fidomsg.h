#pragma once
// TFidoMsgBase: a netmail area kept as a directory of stored messages, one
// file <number>.msg per message: a 190-byte header followed by the text and
// one NUL byte.
//
// A new message is built in a temporary file of the same directory (a bare
// number, claimed exclusively) and published by a rename to the next free
// number that never replaces an existing message, so the mailer only ever
// sees complete messages and two writers never overwrite each other. A
// message that cannot be published whole is not published at all: every
// failure of WRITEMSG removes the temporary file.
//
// The next number is the one after the highest present; a directory that
// holds no numbered message gets 2.msg first. Much *.msg software keeps
// 1.msg as its high-water mark and never exports it, so number 1 is never
// written: neither into an empty directory nor over an existing 1.msg.
//
// Header of a stored message (numbers little-endian, offsets from the start):
//     0  36  sender's name, NUL-terminated, at most 35 characters
//    36  36  addressee's name, likewise
//    72  72  subject, NUL-terminated, at most 71 characters
//   144  20  date text "DD Mon YY  HH:MM:SS" and a NUL
//   164   2  times read
//   166   2  destination node
//   168   2  origin node
//   170   2  cost
//   172   2  origin net
//   174   2  destination net
//   176   4  date written: DOS date word (low 16 bits), then DOS time word
//   180   4  date stored (arrived), the same layout
//   184   2  number of the message this one answers
//   186   2  attribute word
//   188   2  number of the first answer
//   190      text, ended by one NUL byte
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "msgbase/buffile.h"
#include "msgbase/msgbase.h"
#include "util/syserr.h"
#include "util/text.h"

namespace quilt {

namespace fidomsg {
// Offsets of the header fields (see the layout above).
constexpr std::int32_t k_hdr_from = 0;
constexpr std::int32_t k_hdr_to = 36;
constexpr std::int32_t k_hdr_subj = 72;
constexpr std::int32_t k_hdr_date = 144;
constexpr std::int32_t k_hdr_time = 155;  // time part of the date text
constexpr std::int32_t k_hdr_timesread = 164;
constexpr std::int32_t k_hdr_destnode = 166;
constexpr std::int32_t k_hdr_orignode = 168;
constexpr std::int32_t k_hdr_cost = 170;
constexpr std::int32_t k_hdr_orignet = 172;
constexpr std::int32_t k_hdr_destnet = 174;
constexpr std::int32_t k_hdr_written = 176;
constexpr std::int32_t k_hdr_arrived = 180;
constexpr std::int32_t k_hdr_replyto = 184;
constexpr std::int32_t k_hdr_attr = 186;
constexpr std::int32_t k_hdr_nextreply = 188;
constexpr std::int32_t k_hdr_size = 190;  // the text starts here
constexpr std::size_t k_name_len = 35;
constexpr std::size_t k_subj_len = 71;

// Attribute bits.
constexpr std::uint16_t k_attr_private = 0x0001;
constexpr std::uint16_t k_attr_crash = 0x0002;
constexpr std::uint16_t k_attr_rcvd = 0x0004;
constexpr std::uint16_t k_attr_sent = 0x0008;
constexpr std::uint16_t k_attr_fattach = 0x0010;
constexpr std::uint16_t k_attr_killsent = 0x0080;
constexpr std::uint16_t k_attr_local = 0x0100;
constexpr std::uint16_t k_attr_hold = 0x0200;
constexpr std::uint16_t k_attr_filereq = 0x0800;
constexpr std::uint16_t k_attr_reqrcpt = 0x1000;
constexpr std::uint16_t k_attr_isrcpt = 0x2000;
constexpr std::uint16_t k_attr_reqaudit = 0x4000;

// Statuses of this back end (besides the shared MSGST_* ones).
constexpr std::uint16_t k_st_msg_missing = 200;   // the message to read has no file
constexpr std::uint16_t k_st_no_area = 201;       // the area's directory is missing
constexpr std::uint16_t k_st_msg_open = 1000;     // the message to read cannot be opened
constexpr std::uint16_t k_st_no_tempname = 1001;  // every temporary name 1..999 is taken
constexpr std::uint16_t k_st_temp_open = 1002;    // the temporary file cannot be made or opened
constexpr std::uint16_t k_st_numbers_exhausted = 1003;  // the area already holds 65535.msg
constexpr std::uint16_t k_st_publish_lost = 1004;  // other writers took every number tried

// How many times WRITEMSG looks for a new number when another program takes
// the one it chose between the scan and the rename.
constexpr int k_publish_attempts = 20;
// The number of the first message in a directory without numbered messages
// (1 is left to the high-water mark of other programs).
constexpr std::int32_t k_first_msgnum = 2;
constexpr std::int32_t k_max_msgnum = 65535;
// The longest directory setting, not counting a final "/". A longer one is
// refused (k_status_too_long), never cut to another directory's name.
constexpr std::size_t k_max_path = 110;
}  // namespace fidomsg

// Work area of TFidoMsgBase.
struct TFidoMsgState {
    // A receipt of a few hundred findings goes out in a handful of writes.
    TBufFile MSGFILE{32768};
    std::int32_t TEXTCTR = fidomsg::k_hdr_size;
    Text<130> TMPNAME;
    bool TMPOPEN = false;  // a temporary file of ours exists (a message is being built)
    bool MSGOPEN = false;
    std::uint16_t ERROR = 0;
    Text<128> NETMAILPATH;
    // The setting was longer than fidomsg::k_max_path: the area is unusable.
    bool path_too_long = false;
    // The first failure writing the message being built, for WRITEMSG.
    TIoError write_error = TIoError::none;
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
    std::array<std::uint8_t, fidomsg::k_hdr_size> header{};
    std::string text;  // from offset 190 up to (not including) the NUL
};

// Set up by INIT() after construction; every operation before a successful
// INIT() does nothing (statuses: k_status_invalid).
class TFidoMsgBase : public TMsgBase {
public:
    TFidoMsgBase() = default;
    ~TFidoMsgBase() override;

    bool INIT() override;
    std::uint8_t GETID() override { return 3; }
    void SETMSGPATH(std::string_view ST) override;
    std::uint16_t OPENMSGBASE() override;
    std::uint16_t CLOSEMSGBASE() override { return FM ? 0 : k_status_invalid; }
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
    // Publishes the message built since STARTNEWMSG; 0, or why not (the
    // temporary file is gone either way).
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

    // The last error of a start, a read or a maintenance step (a
    // fidomsg::k_st_* status or a shared MSGST_* one), 0 when none.
    std::uint16_t last_error() const { return FM ? FM->ERROR : k_status_invalid; }
    // Path of the stored message numbered n.
    std::string msg_path(std::int32_t n) const;
    // Reads the date text of a header ("DD Mon YY  HH:MM:SS") into MM-DD-YY
    // and HH:MM; false when it is not in that form.
    static bool CVTDATE(std::string_view text, std::string& date, std::string& time);

private:
    // The area can be used: set up, and its path was not refused.
    bool area_ok() const { return FM && !FM->path_too_long; }
    // The directory to list: NETMAILPATH, or "." for an empty setting.
    std::string area_dir() const;
    void RESCAN();
    // Closes and deletes the temporary file of the message being built.
    void REMOVETMP();
    void close_read_msg();
    // Claims a free bare-number temporary name and opens it as MSGFILE, with
    // a lock held from the claim on, so that a starting run never takes it
    // for one left by a run that ended early.
    bool claim_temp_file();
    // WRITEMSG's work once a temporary file is open; 0 when published.
    std::uint16_t publish();
    // The number to publish under, from the numbers known present: the one
    // after the highest, or k_first_msgnum when none is.
    std::int32_t next_number();
    void LINESTART();
    void CHECKLINE(std::string_view line);
    bool present(std::int32_t n) const;
    void mark_present(std::int32_t n, bool on);
    // Header and text writes into the message being built; nothing happens
    // without one. The first failure is kept in write_error and ends the
    // writing of that message.
    bool put_bytes(std::int32_t offset, const void* data, std::uint16_t len);
    // Keeps MSGFILE's failure (an I/O error when it names none) in write_error.
    void keep_write_failure();
    void BUFFERWORD(std::int32_t offset, std::uint16_t value);
    void buffer_long(std::int32_t offset, std::uint32_t value);
    void BUFFERBYTE(std::int32_t offset, std::uint8_t value);
    void BUFFERNULLSTRING(std::int32_t offset, std::size_t field, std::string_view s);
    std::uint8_t read_byte(std::int32_t offset);
    void set_attr(std::uint16_t bit, bool on);
    bool test_attr(std::uint16_t bit) const;
    std::uint16_t header_word(std::int32_t offset) const;

    std::unique_ptr<TFidoMsgState> FM;
};

}  // namespace quilt
