#pragma once
// THudsonMsgBase: the Hudson message base back end. One directory holds five
// fixed files shared by up to 200 boards; the netmail area is one board.
// Other programs (mailer, tosser, reader) use the same files at the same time,
// so every file is opened for shared access and additions are serialised by a
// byte-range lock on MSGINFO.BBS.
//
// Files of a base (all numbers little-endian, strings length-prefixed):
//   MSGINFO.BBS   one 406-byte THudsonMsgInfo record (the counters)
//   MSGHDR.BBS    one 187-byte THudsonMsgHdr per message, in order added
//   MSGTXT.BBS    256-byte text blocks: a length byte, up to 255 characters
//   MSGIDX.BBS    one 3-byte THudsonMsgIdx per header, same order
//   MSGTOIDX.BBS  one 36-byte copy of the header's MSGTO per header
//   LASTREAD.BBS  last-read numbers, read side only
// A base is consistent when MSGINFO.BBS is 406 bytes long and MSGHDR.BBS,
// MSGIDX.BBS and MSGTOIDX.BBS hold the same number of records.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/msgbase.h"
#include "msgbase/shfile.h"
#include "util/text.h"

namespace quilt {

namespace hudson {

constexpr std::size_t INFO_SIZE = 406;
constexpr std::size_t HDR_SIZE = 187;
constexpr std::size_t IDX_SIZE = 3;
constexpr std::size_t TOIDX_SIZE = 36;
constexpr std::size_t BLOCK_SIZE = 256;     // one text block: length byte + 255
constexpr std::size_t BLOCK_CHARS = 255;
constexpr std::size_t MAX_BLOCKS = 64;      // text of one message being written
constexpr std::int32_t MAX_TXT_BLOCKS = 65280;  // a fuller text file takes no message
constexpr std::uint16_t BOARDS = 200;
constexpr std::size_t SEEK_WINDOW = 1000;   // index records read at a time

// The base lock: offset 406 of MSGINFO.BBS (the byte just past the record).
// Some Hudson software locks 407 instead; both bytes are locked as one range
// so that either convention keeps the other out.
constexpr std::int32_t LOCK_START = 406;
constexpr std::int32_t LOCK_LENGTH = 2;

// Status values besides the file error codes.
constexpr std::uint16_t ST_NOBASE = 1;      // directory not made, info not read, bad setting
constexpr std::uint16_t ST_LOCK = 5;        // base lock not taken or not given back
constexpr std::uint16_t ST_FULL = 99;       // text file (or message numbers) exhausted
constexpr std::uint16_t ST_INCONSISTENT = 5000;

// File names as they are created; existing files are found in any case.
inline constexpr const char* INFO_NAME = "MSGINFO.BBS";
inline constexpr const char* HDR_NAME = "MSGHDR.BBS";
inline constexpr const char* TXT_NAME = "MSGTXT.BBS";
inline constexpr const char* IDX_NAME = "MSGIDX.BBS";
inline constexpr const char* TOIDX_NAME = "MSGTOIDX.BBS";
inline constexpr const char* LASTREAD_NAME = "LASTREAD.BBS";

// MSGATTR bits.
constexpr std::uint8_t MA_DELETED = 1;
constexpr std::uint8_t MA_NETPENDING = 2;
constexpr std::uint8_t MA_NETMAIL = 4;
constexpr std::uint8_t MA_PRIVATE = 8;
constexpr std::uint8_t MA_RECEIVED = 16;
constexpr std::uint8_t MA_ECHOPENDING = 32;
constexpr std::uint8_t MA_LOCAL = 64;
// NETATTR bits.
constexpr std::uint8_t NA_KILLSENT = 1;
constexpr std::uint8_t NA_SENT = 2;
constexpr std::uint8_t NA_FATTACH = 4;
constexpr std::uint8_t NA_CRASH = 8;
constexpr std::uint8_t NA_REQRCT = 16;
constexpr std::uint8_t NA_REQAUD = 32;
constexpr std::uint8_t NA_RETRCT = 64;
constexpr std::uint8_t NA_FILEREQ = 128;

}  // namespace hudson

struct THudsonMsgInfo {
    std::uint16_t LOWMSG = 0;
    std::uint16_t HIGHMSG = 0;
    std::uint16_t ACTIVE = 0;
    std::array<std::uint16_t, hudson::BOARDS> AREAACTIVE{};  // board 1 at index 0
};

struct THudsonMsgHdr {
    std::uint16_t MSGNUM = 0;
    std::uint16_t REPLYTO = 0;
    std::uint16_t SEEALSO = 0;
    std::uint16_t EXTRA = 0;
    std::uint16_t STARTREC = 0;
    std::uint16_t NUMRECS = 0;
    std::int16_t DESTNET = 0;
    std::int16_t DESTNODE = 0;
    std::int16_t ORIGNET = 0;
    std::int16_t ORIGNODE = 0;
    std::uint8_t DESTZONE = 0;
    std::uint8_t ORIGZONE = 0;
    std::uint16_t COST = 0;
    std::uint8_t MSGATTR = 0;
    std::uint8_t NETATTR = 0;
    std::uint8_t AREA = 0;
    Text<5> TIME;
    Text<8> DATE;
    Text<35> MSGTO;
    Text<35> MSGFROM;
    Text<72> SUBJ;
};

struct THudsonMsgIdx {
    std::uint16_t MSGNUM = 0;
    std::uint8_t BOARD = 0;
};

namespace hudson {
// Record codecs; the byte layouts are given above the definitions.
void encode_info(const THudsonMsgInfo& info, std::uint8_t* out);  // INFO_SIZE bytes
THudsonMsgInfo decode_info(const std::uint8_t* in);
void encode_hdr(const THudsonMsgHdr& hdr, std::uint8_t* out);     // HDR_SIZE bytes
THudsonMsgHdr decode_hdr(const std::uint8_t* in);
void encode_idx(const THudsonMsgIdx& idx, std::uint8_t* out);     // IDX_SIZE bytes
THudsonMsgIdx decode_idx(const std::uint8_t* in);
void encode_toidx(std::string_view to, std::uint8_t* out);        // TOIDX_SIZE bytes
}  // namespace hudson

// The work area of one THudsonMsgBase.
struct THudsonMsgState {
    std::string MSGPATH;  // directory of the base, ending with "/", at most 50
    share::TShFile MSGINFOFILE, MSGTXTFILE, MSGHDRFILE, MSGTOIDXFILE, MSGIDXFILE;
    bool OPENED = false;
    bool LOCKED = false;
    std::uint16_t ERROR = 0;
    std::uint16_t REALMSGNUM = 0;
    THudsonMsgHdr MSGHDR;
    THudsonMsgInfo MSGINFO;
    std::uint16_t MSGPOS = 0;
    // Read side: the window of index records in SEEKARRAY.
    std::int32_t SEEKNUMREAD = 0;  // records in the window
    std::int32_t SEEKSTART = 0;    // index record number of the window's first record
    std::int32_t SEEKPOS = 0;      // index record of the current message
    bool SEEKOVER = false;         // the last seek found nothing
    std::int32_t CURRMSGNUM = 0;
    std::uint16_t CURRTXTREC = 1;  // write: block being filled, 1..64
    std::uint16_t CURRTXTPOS = 0;  // write: characters in it, 0..255
    std::uint16_t ORIGPOINT = 0;
    std::uint16_t DESTPOINT = 0;
    bool ECHO = false;
    bool CRLAST = true;
    std::uint16_t AREA = 0;
    TMsgMailType MT = MMTNORMAL;
    bool SETTING_OK = false;  // board 1..200 and a directory that fits
    // Read side: text position (block of the message, characters taken from it)
    std::int32_t RDBLOCK = 0;
    std::int32_t RDOFS = 0;
    std::int32_t RDLOADED = -1;  // block held in RDBUF, -1 none
    std::array<std::uint8_t, hudson::BLOCK_SIZE> RDBUF{};
};

// After each message written, every file of the base is committed to disk.
extern bool HUDSONFLUSHING;

class THudsonMsgBase : public TMsgBase {
public:
    THudsonMsgBase() = default;
    ~THudsonMsgBase() override;

    bool INIT() override;
    std::uint8_t GETID() override { return 4; }
    // ST: three characters of board number (1..200), then the directory. A
    // board outside 1..200, or a directory longer than 50 characters with its
    // separator, makes OPENMSGBASE and CREATEMSGBASE fail with 1.
    void SETMSGPATH(std::string_view ST) override;
    // Opens the base, creating it when none of its files exists. 5000 for a
    // partial or inconsistent base, which is left untouched.
    std::uint16_t OPENMSGBASE() override;
    std::uint16_t CLOSEMSGBASE() override;
    // Creates an empty base where none of the five files exists; refuses with
    // 5000 (touching nothing) where any of them does. Limits are ignored.
    std::uint16_t CREATEMSGBASE(std::uint16_t MAXMSG, std::uint16_t MAXDAYS) override;
    bool MSGBASEEXISTS() override;
    bool LOCKMSGBASE() override;
    bool UNLOCKMSGBASE() override;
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
    bool ISDELETED() override;
    bool ISECHOED() override;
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
    std::uint16_t GETSUBAREA() override;
    void REWRITEHDR() override;
    void DELETEMSG() override;
    void SETECHO(bool ES) override;
    std::int32_t NUMBEROFMSGS() override;
    std::int32_t GETLASTREAD() override;
    void SETLASTREAD(std::int32_t LR) override;
    std::int32_t GETTXTPOS() override;
    void SETTXTPOS(std::int32_t TP) override;
    std::int32_t GETREALMSGNUM() override;

    // Own operations of this back end (read side).
    std::int32_t GETNUMACTIVE();
    std::int32_t GETLOWMSGNUM();
    std::int32_t GETHIGHEST();

    // For tests and the read side: the work area, null before INIT.
    const THudsonMsgState* state() const { return MSGREC.get(); }

private:
    enum class Presence { NONE, ALL, SOME };
    std::string file_path(const char* name) const;
    bool file_present(const char* name) const;
    Presence presence() const;
    bool sizes_agree() const;
    std::uint16_t create_files();
    std::uint16_t open_files();
    void close_files();
    bool read_info();
    bool write_info();
    void release_lock();
    std::uint16_t append_message(std::uint16_t& hdr_rec, bool& hdr_written);
    bool seek_read(std::int32_t start);
    void seek_walk(std::int32_t from, int step, std::int32_t min);
    bool read_block(std::int32_t blk);

    std::unique_ptr<THudsonMsgState> MSGREC;
    std::vector<std::uint8_t> MSGCHARS;   // 64 text blocks of 256 bytes
    std::vector<std::uint8_t> SEEKARRAY;  // 1000 index records of 3 bytes
};

}  // namespace quilt
