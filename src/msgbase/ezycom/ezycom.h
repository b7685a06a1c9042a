#pragma once
// Ezycom message base: up to 1536 areas below one base directory. Area a keeps
// its headers and texts in AREAg/MSGHnnn.BBS and AREAg/MSGTnnn.BBS (g the
// group of 100 areas, nnn the area number in three digits); the base directory
// holds three tables shared by all areas: the fast index of addressees
// (MSGFAST.BBS), the export flags (MSGEXPRT.BBS) and the message counts
// (MSGCOUNT.BBS). New files get these upper-case names, which the other Ezycom
// software opens; existing files are found in any case.
//
// Our own writers of one area are serialised by holding the area's text file
// open with writing denied to others. Other Ezycom software takes no lock
// when it appends, so every record goes at the file's end as it is at the
// moment of writing, and is read back once the counter lock (the one lock
// the other software takes, at the end of its save) is held: a record that
// another writer has overwritten is written again at the new end.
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

constexpr std::uint16_t k_ezy_max_area = 1536;
constexpr std::size_t k_ezy_hdr_size = 186;                    // one header record
constexpr std::size_t k_ezy_fast_size = 8;                     // one fast index record
constexpr std::size_t k_ezy_export_size = k_ezy_max_area;      // one byte per area
constexpr std::size_t k_ezy_count_size = 2 * k_ezy_export_size;  // a 16-bit counter per area
constexpr std::size_t k_ezy_text_max = 16001;                  // text buffer of one message
// Longest base directory, its separator included. A longer one is refused
// rather than cut, since a cut path names another directory.
constexpr std::size_t k_ezy_max_base_dir = 111;

// Statuses of this back end (besides the shared MSGST_* ones).
// The setting names no area of 1..1536.
constexpr std::uint16_t k_ezy_bad_area = 600;
// Another writer kept overwriting the new message's records; nothing of the
// message is known to be whole.
constexpr std::uint16_t k_ezy_append_clash = 601;

// MSGATTR bits.
constexpr std::uint8_t k_ezy_ma_deleted = 1;
constexpr std::uint8_t k_ezy_ma_net_pending = 2;   // netmail waiting for export
constexpr std::uint8_t k_ezy_ma_private = 8;
constexpr std::uint8_t k_ezy_ma_received = 16;
constexpr std::uint8_t k_ezy_ma_echo_pending = 32;  // echomail waiting for export
constexpr std::uint8_t k_ezy_ma_local = 64;
// NETATTR bits.
constexpr std::uint8_t k_ezy_na_killsent = 1;
constexpr std::uint8_t k_ezy_na_sent = 2;
constexpr std::uint8_t k_ezy_na_fattach = 4;
constexpr std::uint8_t k_ezy_na_crash = 8;
constexpr std::uint8_t k_ezy_na_freq = 16;
constexpr std::uint8_t k_ezy_na_rrq = 32;
constexpr std::uint8_t k_ezy_na_cpt = 128;
// EXTRAATTR bits.
constexpr std::uint8_t k_ezy_ea_read = 128;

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

using TEzyHdrBytes = std::array<std::uint8_t, k_ezy_hdr_size>;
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

// The names the other Ezycom software gives the files of area `area`
// (1..1536): "AREA1", "MSGH005.BBS", "MSGT005.BBS". `kind` is 'H' or 'T'.
std::string ezy_area_dir_name(std::uint16_t area);
std::string ezy_area_file_name(char kind, std::uint16_t area);
inline constexpr const char* k_ezy_fast_name = "MSGFAST.BBS";
inline constexpr const char* k_ezy_export_name = "MSGEXPRT.BBS";
inline constexpr const char* k_ezy_count_name = "MSGCOUNT.BBS";

// Where an entry of directory `dir` (ending with "/") is: the existing entry
// whose name matches `name` without regard to case, else `name` itself (to
// be created). When several entries match, one that holds data wins: `prefer`
// when it is among them, else the exact `name`, else the one holding most;
// when none holds data, `prefer`, else `name`, else the first by name.
// `others` lists the matches passed over, so that the caller can report them.
// A match holds data when it is a file that is not empty or, with `inside`
// given, a directory whose entry `inside` (found alike) is such a file.
struct TEzyFound {
    std::string path;
    std::vector<std::string> others;
};
TEzyFound ezy_find_entry(const std::string& dir, std::string_view name,
                         std::string_view prefer = {}, std::string_view inside = {});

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
    std::array<char, k_ezy_text_max> MSGCHARS{};
    std::int32_t CURRMSG = 0;
    bool FOUND = false;
    TMsgMailType MAILTYPE = MMTNORMAL;
    Text<8> STRDATE;
    Text<5> STRTIME;
    bool CRLAST = true;
    // Why the setting cannot be used (k_ezy_bad_area, k_status_too_long), or 0.
    std::uint16_t setting_status = k_ezy_bad_area;
    // The new message waits for export (SETECHO(false) clears it).
    bool export_pending = true;
    // Lines for the caller's log (see take_notices).
    std::vector<std::string> notices;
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
    // ST: four characters of area number (1..1536), then the base directory.
    // An area outside 1..1536 makes OPENMSGBASE, CREATEMSGBASE and WRITEMSG
    // answer k_ezy_bad_area; a directory longer than k_ezy_max_base_dir with
    // its separator, k_status_too_long.
    void SETMSGPATH(std::string_view ST) override;
    // Opens the area, creating its files (and the tables of the base) when
    // its header file is missing; the area's directory must exist. Where
    // names differ only in case, take_notices tells which files are used.
    std::uint16_t OPENMSGBASE() override;
    // Closes every file of the area; 0, or the status of the first close
    // that failed.
    std::uint16_t CLOSEMSGBASE() override;
    // Empties (or creates) the area's two files and creates the tables of
    // the base that are missing; 0 or the first failure. Limits are ignored.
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
    // Appends the message and marks it for export: the pending bit of the
    // area's mail type (unless SETECHO(false)), the area's byte in the export
    // table, a fast index record (unless received) and the area's count.
    // 0, or the first failure: a failure of the tables is returned too,
    // although the message itself is stored by then.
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
    // else under the names the other Ezycom software uses). Empty when the
    // setting cannot be used.
    std::string hdr_path() const;
    std::string txt_path() const;
    std::string fast_path() const;
    std::string export_path() const;
    std::string count_path() const;

    // The lines the caller writes to its log at level 1, gathered since the
    // last call, which empties the list: two files whose names differ only in
    // case (naming the one used), and records another writer overwrote
    // (written again at the new end).
    std::vector<std::string> take_notices() override;

private:
    // The work area exists and the setting names a usable area.
    bool usable() const;
    void set_attr(std::uint8_t TEzyMsgHdr::*field, std::uint8_t bit, bool on);
    std::uint16_t create_area(bool empty_existing);
    TEzyFound find_area_dir() const;
    TEzyFound find_area_file(char kind, const std::string& dir, std::string_view prefer = {}) const;
    TEzyFound find_base_file(const char* name) const;
    // The path found; a notice for each entry passed over.
    std::string noted(const TEzyFound& found);
    void note(std::string line);
    TIoError place_records(std::int64_t& text_at, std::int64_t& hdr_at);
    TIoError check_records(std::int64_t& text_at, std::int64_t& hdr_at, bool& whole);
    TIoError add_fast_record();
    TIoError mark_export();
    TIoError bump_count(share::TShFile& count);
    const TEzyMsgHdr& current() const;
    void seek_from(std::int32_t num, int step);
    bool read_hdr(std::int32_t num, TEzyMsgHdr& hdr);
    bool write_current_hdr();

    std::unique_ptr<TEzyMsgState> EZM;
};

}  // namespace quilt
