#pragma once
// Ezycom message base: up to 1536 areas below one base directory. Area a keeps
// its headers and texts in AREAg/MsgHnnn.bbs and AREAg/MsgTnnn.bbs (g the
// group of 100 areas, nnn the area number in three digits); the base directory
// holds three tables shared by all areas: the fast index of addressees
// (MsgFast.Bbs), the export marks (MsgExprt.Bbs) and the message counts
// (MsgCount.Bbs).
//
// A message is appended while the area's text file is held open with writing
// denied to others, which serialises the writers of one area.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "msgbase/msgbase.h"
#include "msgbase/shfile.h"
#include "util/text.h"

namespace quilt {

constexpr std::uint16_t EZY_MAXAREA = 1536;
constexpr std::size_t EZY_HDR_SIZE = 186;     // one header record
constexpr std::size_t EZY_FAST_SIZE = 8;      // one fast index record
constexpr std::size_t EZY_EXPORT_SIZE = EZY_MAXAREA;      // one byte per area
constexpr std::size_t EZY_COUNT_SIZE = 2 * EZY_MAXAREA;   // one 16-bit counter per area
constexpr std::size_t EZY_TEXTMAX = 16001;    // text buffer of one message

// Status of OPENMSGBASE and CREATEMSGBASE for an area number outside 1..1536
// (the DOS code "path not found"), and of WRITEMSG on a base that is not open
// (the DOS code "invalid handle").
constexpr std::uint16_t EZY_ERR_BADAREA = 3;
constexpr std::uint16_t EZY_ERR_NOTOPEN = 6;

// MSGATTR bits.
constexpr std::uint8_t EZY_MA_DELETED = 1;
constexpr std::uint8_t EZY_MA_NETPENDING = 2;
constexpr std::uint8_t EZY_MA_PRIVATE = 8;
constexpr std::uint8_t EZY_MA_RECEIVED = 16;
constexpr std::uint8_t EZY_MA_ECHOPENDING = 32;
constexpr std::uint8_t EZY_MA_LOCAL = 64;
// NETATTR bits.
constexpr std::uint8_t EZY_NA_KILLSENT = 1;
constexpr std::uint8_t EZY_NA_SENT = 2;
constexpr std::uint8_t EZY_NA_FATTACH = 4;
constexpr std::uint8_t EZY_NA_CRASH = 8;
constexpr std::uint8_t EZY_NA_FREQ = 16;
constexpr std::uint8_t EZY_NA_RRQ = 32;
constexpr std::uint8_t EZY_NA_CPT = 128;
// EXTRAATTR bits.
constexpr std::uint8_t EZY_EA_READ = 128;

struct TEzyMsgHdr {
    std::uint16_t REPLYTO = 0;
    std::uint16_t SEEALSO = 0;
    std::int32_t TXTSTART = 0;
    std::int32_t TXTLEN = 0;
    TMsgAddr DESTADDR;  // domain not stored
    TMsgAddr ORIGADDR;
    std::uint16_t COST = 0;
    std::uint8_t MSGATTR = 0;
    std::uint8_t NETATTR = 0;
    std::uint8_t EXTRAATTR = 0;
    std::uint32_t DATE = 0;      // DOS stamp, time word low
    std::uint32_t RCVDDATE = 0;
    Text<35> MSGTO;
    Text<35> MSGFROM;
    Text<72> SUBJ;
};

using TEzyHdrBytes = std::array<std::uint8_t, EZY_HDR_SIZE>;
void encode_ezy_hdr(const TEzyMsgHdr& hdr, std::uint8_t* out);
TEzyMsgHdr decode_ezy_hdr(const std::uint8_t* in);

struct TEzyMsgFast {
    std::uint32_t CRCTO = 0;
    std::uint16_t AREA = 0;
    std::uint16_t MSGNUM = 0;
};
void encode_ezy_fast(const TEzyMsgFast& rec, std::uint8_t* out);
TEzyMsgFast decode_ezy_fast(const std::uint8_t* in);

// CRC-32 (reflected, polynomial 0xEDB88320, start 0xFFFFFFFF, no final
// inversion) of the name with the letters a..z upper-cased.
std::uint32_t ezy_name_crc(std::string_view name);

// DOS stamp of a date MM-DD-YY and a time HH:MM (years 80..99 are 19xx,
// 00..79 20xx, seconds 0), and back.
std::uint32_t ezy_stamp(std::string_view date, std::string_view time);
std::string ezy_stamp_date(std::uint32_t stamp);
std::string ezy_stamp_time(std::uint32_t stamp);

// The back end's work area.
struct TEzyMsgState {
    share::TShFile MSGHDRFILE;   // record size 186, open from OPENMSGBASE to CLOSEMSGBASE
    share::TShFile MSGTXTFILE;   // read only, for the read side
    share::TShFile MSGTXTWFILE;  // deny-write, during WRITEMSG only
    TEzyMsgHdr MSGHDR;
    std::int32_t TEXTCTR = 0;
    Text<128> MSGPATH;
    Text<128> MSGAREAPATH;
    std::uint16_t MSGAREA = 0;   // 0 when the setting named no area of 1..1536
    std::uint16_t ERROR = 0;
    std::array<char, EZY_TEXTMAX> MSGCHARS{};
    std::int32_t CURRMSG = 0;
    bool FOUND = false;
    TMsgMailType MAILTYPE = MMTNORMAL;
    Text<8> STRDATE;
    Text<5> STRTIME;
    bool CRLAST = true;
    // Read side: the current message's text and the read position in it.
    std::string readtext;
    std::int32_t txtpos = 0;
};

class TEzyMsgBase : public TMsgBase {
public:
    TEzyMsgBase() = default;
    ~TEzyMsgBase() override;

    bool INIT() override;

    std::uint8_t GETID() override { return 5; }
    void SETMSGPATH(std::string_view ST) override;
    std::uint16_t OPENMSGBASE() override;
    std::uint16_t CLOSEMSGBASE() override;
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
    void SETDELETED(bool TR) override;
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

    // Where the files of the area are (found in any case when they exist,
    // else as this back end spells them). Empty when no area is set.
    std::string hdr_path() const;
    std::string txt_path() const;
    std::string fast_path() const;
    std::string export_path() const;
    std::string count_path() const;

private:
    std::uint16_t create_area(bool empty_existing);
    std::string area_file(std::string_view prefix) const;
    std::string base_file(std::string_view name) const;
    bool open_text_for_append();
    void add_fast_record();
    void mark_export();
    void bump_count();
    void seek_from(std::int32_t num, int step);
    bool read_hdr(std::int32_t num, TEzyMsgHdr& hdr);
    bool write_current_hdr();

    std::unique_ptr<TEzyMsgState> EZM;
};

}  // namespace quilt
