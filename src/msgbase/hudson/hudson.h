#pragma once
// THudsonMsgBase: the Hudson message base back end. One directory holds five
// fixed files shared by up to 200 boards; the netmail area is one board.
// Other programs (mailer, tosser, reader) use the same files at the same time,
// so every file is opened for shared access and additions are serialised by a
// byte-range lock on msginfo.bbs.
//
// Files of a base (all numbers little-endian, strings length-prefixed). New
// files get the lower-case names below, the names other Hudson software opens
// on Linux; existing files are found in any case.
//   msginfo.bbs   one 406-byte THudsonMsgInfo record (the counters)
//   msghdr.bbs    one 187-byte THudsonMsgHdr per message, in order added
//   msgtxt.bbs    256-byte text blocks: a length byte, up to 255 characters
//   msgidx.bbs    one 3-byte THudsonMsgIdx per header, same order
//   msgtoidx.bbs  one 36-byte copy of the header's MSGTO per header
//   lastread.bbs  last-read numbers, read side only
//   netmail.bbs   header record numbers of netmail waiting for export
//   echomail.bbs  header record numbers of echomail waiting for export
// A base is consistent when msginfo.bbs is 406 bytes long and msghdr.bbs,
// msgidx.bbs and msgtoidx.bbs hold the same number of whole records. A base
// that an addition cut short by a crash left otherwise (a partial record, one
// record more in some of those files, a last message the counters do not
// count yet, text blocks past the last message's text) is cut back to its
// last whole message under the base lock; any other disagreement refuses it.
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

constexpr std::size_t k_info_size = 406;
constexpr std::size_t k_hdr_size = 187;
constexpr std::size_t k_idx_size = 3;
constexpr std::size_t k_toidx_size = 36;
constexpr std::size_t k_block_size = 256;  // one text block: length byte + 255
constexpr std::size_t k_block_chars = 255;
constexpr std::size_t k_max_blocks = 64;          // text of one message being written
constexpr std::int32_t k_max_txt_blocks = 65280;  // a fuller text file takes no message
constexpr std::uint16_t k_boards = 200;
constexpr std::size_t k_seek_window = 1000;  // index records read at a time
constexpr std::size_t k_max_msgpath = 50;    // longest directory, separator included

// The base lock: offset 406 of msginfo.bbs (the byte just past the record).
// Other Hudson software locks 407 instead; both bytes are locked as one range
// so that either convention keeps the other out.
constexpr std::int32_t k_lock_start = 406;
constexpr std::int32_t k_lock_length = 2;

// Statuses of this back end besides the shared MSGST_* ones (a lock that
// cannot be taken is k_status_busy, a directory over k_max_msgpath
// k_status_too_long, a failed file operation io_status() of its error).
constexpr std::uint16_t k_st_no_base = 401;        // directory not made, info record not read
constexpr std::uint16_t k_st_bad_setting = 402;    // board outside 1..200, or no directory
constexpr std::uint16_t k_st_full = 403;           // text file or message numbers exhausted
constexpr std::uint16_t k_st_inconsistent = 5000;  // files missing or sizes disagree

// The writes of one addition, in the order WRITEMSG makes them: `done`
// follows the last, `undo` begins taking back a failed one.
enum class TWriteStep : std::uint8_t {
    text,
    header,
    toidx,
    idx,
    export_list,
    counters,
    done,
    undo
};
// Called at each step when set; null in the program. Tests stop the process
// or make the next write fail there.
extern void (*write_step_hook)(TWriteStep step);

// File names as they are created.
inline constexpr const char* k_info_name = "msginfo.bbs";
inline constexpr const char* k_hdr_name = "msghdr.bbs";
inline constexpr const char* k_txt_name = "msgtxt.bbs";
inline constexpr const char* k_idx_name = "msgidx.bbs";
inline constexpr const char* k_toidx_name = "msgtoidx.bbs";
inline constexpr const char* k_lastread_name = "lastread.bbs";
inline constexpr const char* k_netmail_list_name = "netmail.bbs";
inline constexpr const char* k_echomail_list_name = "echomail.bbs";

// MSGATTR bits.
constexpr std::uint8_t k_msg_deleted = 0x01;
constexpr std::uint8_t k_msg_net_pending = 0x02;  // netmail waiting for export
constexpr std::uint8_t k_msg_netmail = 0x04;
constexpr std::uint8_t k_msg_private = 0x08;
constexpr std::uint8_t k_msg_received = 0x10;
constexpr std::uint8_t k_msg_echo_pending = 0x20;  // echomail waiting for export
constexpr std::uint8_t k_msg_local = 0x40;
// NETATTR bits.
constexpr std::uint8_t k_net_killsent = 0x01;
constexpr std::uint8_t k_net_sent = 0x02;
constexpr std::uint8_t k_net_fattach = 0x04;
constexpr std::uint8_t k_net_crash = 0x08;
constexpr std::uint8_t k_net_reqrct = 0x10;
constexpr std::uint8_t k_net_reqaud = 0x20;
constexpr std::uint8_t k_net_retrct = 0x40;
constexpr std::uint8_t k_net_filereq = 0x80;

}  // namespace hudson

struct THudsonMsgInfo {
    std::uint16_t LOWMSG = 0;
    std::uint16_t HIGHMSG = 0;
    std::uint16_t ACTIVE = 0;
    std::array<std::uint16_t, hudson::k_boards> AREAACTIVE{};  // board 1 at index 0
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
void encode_info(const THudsonMsgInfo& info, std::uint8_t* out);  // k_info_size bytes
THudsonMsgInfo decode_info(const std::uint8_t* in);
void encode_hdr(const THudsonMsgHdr& hdr, std::uint8_t* out);  // k_hdr_size bytes
THudsonMsgHdr decode_hdr(const std::uint8_t* in);
void encode_idx(const THudsonMsgIdx& idx, std::uint8_t* out);  // k_idx_size bytes
THudsonMsgIdx decode_idx(const std::uint8_t* in);
void encode_toidx(std::string_view to, std::uint8_t* out);  // k_toidx_size bytes
// An export list: the entries of `size` bytes (an odd last byte is no entry).
std::vector<std::uint16_t> decode_export_list(const std::uint8_t* in, std::size_t size);
std::vector<std::uint8_t> encode_export_list(const std::vector<std::uint16_t>& entries);

// The case of the letters of a file name.
enum class TNameCase : std::uint8_t { lower, upper, mixed };
TNameCase name_case(std::string_view name);

// The files of directory `dir` (ending with "/") whose names equal `name`
// but for case, sorted by name, with their sizes.
struct TNameVariant {
    std::string name;
    std::int64_t size = 0;
};
std::vector<TNameVariant> name_variants(const std::string& dir, std::string_view name);

// Which of several variants to use: the one in case `prefer` (when given),
// else the one holding the most data, else the one spelt `created` (the name
// as this back end creates it), else the first by name. -1 for none.
int choose_variant(const std::vector<TNameVariant>& variants, std::string_view created,
                   const TNameCase* prefer);
}  // namespace hudson

// The work area of one THudsonMsgBase.
struct THudsonMsgState {
    std::string MSGPATH;  // directory of the base, ending with "/", at most 50
    share::TShFile MSGINFOFILE, MSGTXTFILE, MSGHDRFILE, MSGTOIDXFILE, MSGIDXFILE;
    // The base lock while this object holds it; declared after the files it
    // locks, so that it goes before them.
    share::TRangeLock BASELOCK;
    bool OPENED = false;
    bool LOCKED = false;  // BASELOCK is held and MSGINFO was read under it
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
    bool ECHO = true;  // the message waits for export; true after STARTNEWMSG
    bool CRLAST = true;
    std::uint16_t AREA = 0;
    TMsgMailType MT = MMTNORMAL;
    // 0 when the path setting names board 1..200 and a directory that fits,
    // else the status OPENMSGBASE and CREATEMSGBASE answer.
    std::uint16_t SETTING = hudson::k_st_bad_setting;
    // The case of the header file in use; files beside it are taken in the
    // same case when several spellings of a name exist.
    hudson::TNameCase NAMECASE = hudson::TNameCase::lower;
    // One line for each name found in several spellings: which file is used.
    std::vector<std::string> CASECLASHES;
    // One line for each time the base was cut back after an interrupted
    // addition, for the log.
    std::vector<std::string> CUTBACKS;
    // The first failure of a write outside WRITEMSG (header rewrite, delete,
    // last-read number); WRITEMSG refuses to add to the base while it is set.
    TIoError WRITEERROR = TIoError::none;
    // Read side: text position (block of the message, characters taken from it)
    std::int32_t RDBLOCK = 0;
    std::int32_t RDOFS = 0;
    std::int32_t RDLOADED = -1;  // block held in RDBUF, -1 none
    std::array<std::uint8_t, hudson::k_block_size> RDBUF{};
};

// After each message written, every file of the base is committed to disk.
extern bool HUDSONFLUSHING;

class THudsonMsgBase : public TMsgBase {
public:
    THudsonMsgBase() = default;
    ~THudsonMsgBase() override;

    // Allocates the work area, the text buffer and the index window; false
    // (and nothing kept) when any of them cannot be had. Every other
    // operation does nothing (or fails) before a successful INIT.
    bool INIT() override;
    std::uint8_t GETID() override { return 4; }
    // ST: three characters of board number (1..200), then the directory. A
    // board outside 1..200 or a missing directory makes OPENMSGBASE and
    // CREATEMSGBASE fail with k_st_bad_setting, a directory longer than 50
    // characters with its separator with k_status_too_long.
    void SETMSGPATH(std::string_view ST) override;
    // Opens the base, creating it when none of its files exists. 5000 for a
    // partial or inconsistent base, which is left untouched.
    std::uint16_t OPENMSGBASE() override;
    // Closes the files, writing the counters first when the lock is held;
    // the first failure's status.
    std::uint16_t CLOSEMSGBASE() override;
    // Creates an empty base where none of the five files exists; refuses with
    // 5000 (touching nothing) where any of them does. Limits are ignored.
    std::uint16_t CREATEMSGBASE(std::uint16_t MAXMSG, std::uint16_t MAXDAYS) override;
    bool MSGBASEEXISTS() override;
    // Takes the base lock and reads the counters afresh under it.
    bool LOCKMSGBASE() override;
    // Writes the counters and gives the lock back; false when either failed.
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
    // Adds the message to the base. A netmail or echomail message waiting
    // for export (the default; SETECHO(false) says otherwise) gets its
    // pending bit and its header record number in netmail.bbs or
    // echomail.bbs. A failure takes back what was written; only the highest
    // number, once it reached a file, stays given. A crash at any point
    // leaves a base that the next opener cuts back to its last whole message.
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
    // Marks the current message deleted, takes it off the counters and out
    // of both export lists.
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

    // Names the base found in more than one spelling since OPENMSGBASE, one
    // line each saying which file is used and which are not, for the log.
    std::vector<std::string> case_clashes() const;
    // The case clashes and the cut-backs after interrupted additions as log
    // lines, once.
    std::vector<std::string> take_notices() override;
    // The first failure of a write outside WRITEMSG since OPENMSGBASE.
    TIoError write_error() const;

    // For tests and the read side: the work area, null before INIT.
    const THudsonMsgState* state() const { return MSGREC.get(); }

private:
    enum class Presence { NONE, ALL, SOME, CREATING };
    bool ready() const { return MSGREC && MSGCHARS && SEEKARRAY; }
    // The file of the base for `name`: found in any case, else as created.
    std::string file_path(const char* name);
    bool file_present(const char* name) const;
    Presence presence() const;
    std::uint16_t settle_base();
    TIoError cut_back(std::int64_t keep, std::int64_t text_keep, std::uint16_t high);
    std::int64_t text_end(std::int64_t headers, std::int64_t limit, TIoError& err);
    TIoError bind_files();
    std::uint16_t create_files();
    std::uint16_t open_files();
    TIoError close_files();
    std::uint16_t read_info();
    TIoError write_info(const THudsonMsgInfo& info);
    std::uint16_t lock_base();
    TIoError unlock_base();
    std::uint16_t append_message();
    void keep_write_error(TIoError err);

    // An export list as it was before a change, so that the change can be
    // undone.
    struct TListUndo {
        std::string path;
        std::vector<std::uint8_t> bytes;
        bool changed = false;
        bool created = false;  // the list did not exist before
    };
    TIoError update_export_list(const char* name, std::uint16_t rec, bool add, TListUndo& undo);
    TIoError undo_export_list(const TListUndo& undo);
    TIoError drop_export_entries(const char* name, std::int64_t first);

    bool seek_read(std::int32_t start);
    void seek_walk(std::int32_t from, bool forward, std::int32_t min);
    bool read_block(std::int32_t blk);

    std::unique_ptr<THudsonMsgState> MSGREC;
    // 64 text blocks of 256 bytes: the text of the message being written.
    std::unique_ptr<std::array<std::uint8_t, hudson::k_max_blocks * hudson::k_block_size>> MSGCHARS;
    // 1000 index records of 3 bytes: a window of msgidx.bbs.
    std::unique_ptr<std::array<std::uint8_t, hudson::k_seek_window * hudson::k_idx_size>> SEEKARRAY;
};

}  // namespace quilt
