#pragma once
// TJamMsgBase: the message base interface over a JAM base, four files that
// share one path stem (created in lower case, found in any case):
//
//   <stem>.jhr  the 1024-byte base header, then the message headers
//   <stem>.jdt  the message bodies, back to back
//   <stem>.jdx  one 8-byte index record per message number
//   <stem>.jlr  last-read records of the readers (created empty, never used)
//
// Every number is little-endian. The base is shared with tossers, mailers and
// readers: every change is made under a write lock on byte 0 of the .jhr,
// the lock that every JAM program on Linux takes (an open-file-description
// lock here, which conflicts with the classic record locks of the others).
// Under the lock the base header is read again and the base checked before
// anything is written; a message is added as body, header, index record and
// then the base header counters, and a failure on the way cuts every file
// back to its old length, so the base is never left half changed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/msgbase.h"
#include "msgbase/shfile.h"
#include "util/text.h"

namespace quilt {

namespace jam {

// ---- Sizes and fixed values of the format ----------------------------------

constexpr std::size_t k_base_header_size = 1024;
constexpr std::size_t k_msg_header_size = 76;
constexpr std::size_t k_subfield_head_size = 8;
constexpr std::size_t k_index_record_size = 8;
constexpr std::uint16_t k_revision = 1;
// "Nothing" in a CRC, password or index field.
constexpr std::uint32_t k_none = 0xFFFFFFFFu;
// Subfields this long or longer end the decoding of a header (other readers
// stop there too).
constexpr std::uint32_t k_subfield_limit = 0xFFFF;

// Longest values written; tossers copy names and subjects into fixed buffers.
constexpr std::size_t k_name_max = 35;
constexpr std::size_t k_subject_max = 71;
constexpr std::size_t k_address_max = 100;
constexpr std::size_t k_msgid_max = 100;
constexpr std::size_t k_pid_max = 40;
constexpr std::size_t k_kludge_max = 255;

// ---- Subfield kinds (LoID) -------------------------------------------------

constexpr std::uint16_t k_sf_oaddress = 0;
constexpr std::uint16_t k_sf_daddress = 1;
constexpr std::uint16_t k_sf_sendername = 2;
constexpr std::uint16_t k_sf_receivername = 3;
constexpr std::uint16_t k_sf_msgid = 4;
constexpr std::uint16_t k_sf_replyid = 5;
constexpr std::uint16_t k_sf_subject = 6;
constexpr std::uint16_t k_sf_pid = 7;
constexpr std::uint16_t k_sf_trace = 8;
constexpr std::uint16_t k_sf_enclosedfile = 9;
constexpr std::uint16_t k_sf_enclosedfilewalias = 10;
constexpr std::uint16_t k_sf_enclosedfreq = 11;
constexpr std::uint16_t k_sf_enclosedfilewcard = 12;
constexpr std::uint16_t k_sf_enclosedindirectfile = 13;
constexpr std::uint16_t k_sf_embindat = 1000;
constexpr std::uint16_t k_sf_ftskludge = 2000;
constexpr std::uint16_t k_sf_seenby2d = 2001;
constexpr std::uint16_t k_sf_path2d = 2002;
constexpr std::uint16_t k_sf_flags = 2003;
constexpr std::uint16_t k_sf_tzutcinfo = 2004;

// ---- Attribute bits of a message header ------------------------------------

constexpr std::uint32_t k_attr_local = 0x00000001;
constexpr std::uint32_t k_attr_intransit = 0x00000002;
constexpr std::uint32_t k_attr_private = 0x00000004;
constexpr std::uint32_t k_attr_read = 0x00000008;
constexpr std::uint32_t k_attr_sent = 0x00000010;
constexpr std::uint32_t k_attr_killsent = 0x00000020;
constexpr std::uint32_t k_attr_archivesent = 0x00000040;
constexpr std::uint32_t k_attr_hold = 0x00000080;
constexpr std::uint32_t k_attr_crash = 0x00000100;
constexpr std::uint32_t k_attr_immediate = 0x00000200;
constexpr std::uint32_t k_attr_direct = 0x00000400;
constexpr std::uint32_t k_attr_gate = 0x00000800;
constexpr std::uint32_t k_attr_filerequest = 0x00001000;
constexpr std::uint32_t k_attr_fileattach = 0x00002000;
constexpr std::uint32_t k_attr_truncfile = 0x00004000;
constexpr std::uint32_t k_attr_killfile = 0x00008000;
constexpr std::uint32_t k_attr_receiptreq = 0x00010000;
constexpr std::uint32_t k_attr_confirmreq = 0x00020000;
constexpr std::uint32_t k_attr_orphan = 0x00040000;
constexpr std::uint32_t k_attr_fpu = 0x00400000;
constexpr std::uint32_t k_attr_typelocal = 0x00800000;
constexpr std::uint32_t k_attr_typeecho = 0x01000000;
constexpr std::uint32_t k_attr_typenet = 0x02000000;
constexpr std::uint32_t k_attr_locked = 0x40000000;
constexpr std::uint32_t k_attr_deleted = 0x80000000;

// ---- Statuses of this back end (besides the shared MSGST_* ones) ----------

constexpr std::uint16_t k_st_damaged = 700;   // signature, sizes or offsets do not add up
constexpr std::uint16_t k_st_not_open = 701;  // the base is not open (or INIT failed)
constexpr std::uint16_t k_st_full = 702;      // a file would pass 4 GiB, or numbers run out
constexpr std::uint16_t k_st_no_path = 703;   // no path was set
constexpr std::uint16_t k_st_no_message = 704;  // no current message to change

// ---- Records ---------------------------------------------------------------

// Base header, .jhr bytes 0-1023:
//   0  4    signature "JAM\0"
//   4  u32  date_created     JAM date of the creation
//   8  u32  mod_counter      +1 per change of the base (wraps)
//  12  u32  active_msgs      messages not deleted
//  16  u32  password_crc     0xFFFFFFFF = no password
//  20  u32  base_msg_num     number of index record 0
//  24  1000 reserved         other programs keep data here: kept as found
struct TJamBaseHeader {
    std::uint32_t date_created = 0;
    std::uint32_t mod_counter = 0;
    std::uint32_t active_msgs = 0;
    std::uint32_t password_crc = k_none;
    std::uint32_t base_msg_num = 1;
};

// Message header, 76 bytes, followed by subfield_len bytes of subfields:
//   0  4    signature "JAM\0"
//   4  u16  revision (1)          6  u16  reserved_word
//   8  u32  subfield_len         12  u32  times_read
//  16  u32  msgid_crc            20  u32  reply_crc
//  24  u32  reply_to             28  u32  reply_1st         32  u32  reply_next
//  36  u32  date_written         40  u32  date_received     44  u32  date_processed
//  48  u32  message_number       52  u32  attribute         56  u32  attribute2
//  60  u32  txt_offset           64  u32  txt_len
//  68  u32  password_crc         72  u32  cost
struct TJamMsgHeader {
    std::uint16_t revision = k_revision;
    std::uint16_t reserved_word = 0;
    std::uint32_t subfield_len = 0;
    std::uint32_t times_read = 0;
    std::uint32_t msgid_crc = k_none;
    std::uint32_t reply_crc = k_none;
    std::uint32_t reply_to = 0;
    std::uint32_t reply_1st = 0;
    std::uint32_t reply_next = 0;
    std::uint32_t date_written = 0;
    std::uint32_t date_received = 0;
    std::uint32_t date_processed = 0;
    std::uint32_t message_number = 0;
    std::uint32_t attribute = 0;
    std::uint32_t attribute2 = 0;
    std::uint32_t txt_offset = 0;
    std::uint32_t txt_len = 0;
    std::uint32_t password_crc = k_none;
    std::uint32_t cost = 0;
};

// Subfield: u16 lo_id, u16 hi_id (0), u32 length, then the bare data bytes.
struct TJamSubfield {
    std::uint16_t lo_id = 0;
    std::uint16_t hi_id = 0;
    std::string data;
};

// Index record: u32 user_crc (CRC of the addressee), u32 hdr_offset (where
// the header lies in the .jhr). Both 0xFFFFFFFF: no message under the number.
struct TJamIndexRecord {
    std::uint32_t user_crc = k_none;
    std::uint32_t hdr_offset = k_none;
};

// ---- Codecs ----------------------------------------------------------------

// Writes bytes 0-23 of the base header; bytes 24-1023 of `p` stay as they are.
void encode_base_header(const TJamBaseHeader& h, std::uint8_t* p);
// False when the signature is missing.
bool decode_base_header(const std::uint8_t* p, TJamBaseHeader& h);
void encode_msg_header(const TJamMsgHeader& h, std::uint8_t* p);  // 76 bytes
// False when the signature is missing.
bool decode_msg_header(const std::uint8_t* p, TJamMsgHeader& h);
void encode_index_record(const TJamIndexRecord& r, std::uint8_t* p);  // 8 bytes
TJamIndexRecord decode_index_record(const std::uint8_t* p);
// The subfields back to back, as the header's subfield_len bytes.
std::vector<std::uint8_t> encode_subfields(const std::vector<TJamSubfield>& list);
// Decodes the subfields of `len` bytes. Stops at a subfield that runs past
// the end or is 64 KiB long or more, and then returns false with the
// subfields before it in `out`.
bool decode_subfields(const std::uint8_t* p, std::size_t len, std::vector<TJamSubfield>& out);

// The CRC-32 of JAM: reflected, polynomial 0xEDB88320, preset 0xFFFFFFFF,
// no final inversion, letters A-Z taken as a-z.
std::uint32_t jam_crc32(std::string_view s);

// ---- Dates -----------------------------------------------------------------

// A JAM date is the local wall clock read as seconds since 1970 (as if UTC).
// The current one comes from the program clock; `utc_offset_now` is the
// local offset east of UTC in seconds at this moment.
std::uint32_t jam_date_now();
std::int32_t utc_offset_now();
// The JAM date of MM-DD-YY and HH:MM texts (two-digit years 80-99 are the
// 1900s, 00-79 the 2000s); nullopt when either text is no valid date.
std::optional<std::uint32_t> jam_date_of(std::string_view mmddyy, std::string_view hhmm);
// MM-DD-YY and HH:MM of a JAM date.
std::string date_text_of(std::uint32_t jam_date);
std::string time_text_of(std::uint32_t jam_date);
// The TZUTC form of an offset east of UTC: "0100", "-0500", no plus sign.
std::string tzutc_text(std::int32_t east_seconds);

// ---- Netmail text and subfields --------------------------------------------

// A message as the interface composes it: header values, and the text with
// its control lines (each line ended by CR; a control line starts with ^A).
struct TJamDraft {
    std::string from, to, subject;
    TMsgAddr orig, dest;
    bool echomail = false;  // SEEN-BY and PATH lines become their subfields
    std::string text;
    std::string tzutc;      // written when the text carries no TZUTC line
};

// What goes to disk for a draft: the subfields in the order names, subject,
// addresses, MSGID, REPLY, PID, TZUTC, FLAGS, then the other control lines in
// text order; the body without control lines, every line ended by CR, no NUL;
// the attribute bits that FLAGS tokens ask for, and the two CRCs.
struct TJamComposed {
    std::vector<TJamSubfield> subfields;
    std::string body;
    std::uint32_t flag_bits = 0;
    std::uint32_t msgid_crc = k_none;
    std::uint32_t reply_crc = k_none;
};
TJamComposed compose_message(const TJamDraft& draft);

// "Z:N/F" or "Z:N/F.P" (point only when not 0), never a domain.
std::string address_text(const TMsgAddr& a);
// Reads "Z:N/F[.P][@domain]"; false when the text is no such address.
bool parse_address(std::string_view s, TMsgAddr& a);

// The control lines a message's subfields stand for, each ended by CR, as
// other programs rebuild them when they export: INTL (netmail with both
// addresses), FMPT, TOPT, MSGID, REPLY, PID, FLAGS, TZUTC, the FTS kludges;
// for echomail SEEN-BY and PATH lines go to `tail`.
std::string control_lines_of(const std::vector<TJamSubfield>& list, bool netmail,
                             std::string* tail = nullptr);

// What the base looks like under the lock: the sizes of the three files and
// the base header as read, checked to be followed safely.
struct TJamSnapshot {
    std::uint32_t jhr_size = 0, jdt_size = 0, jdx_size = 0;
    std::uint8_t raw[k_base_header_size] = {};
    TJamBaseHeader base;
};

}  // namespace jam

// The work area of one TJamMsgBase.
struct TJamState {
    std::string stem;  // path without extension, absolute
    share::TShFile jhr, jdt, jdx;
    share::TRangeLock lock;  // byte 0 of the .jhr; declared after the files
    bool opened = false;
    bool explicit_lock = false;  // taken by LOCKMSGBASE, kept across messages
    TMsgMailType mail_type = MMTNORMAL;

    // The message at hand: composed by the setters, or loaded from the base
    // by a seek or INITMSGHDR.
    jam::TJamMsgHeader hdr;
    std::string from, to, subject;
    TMsgAddr orig, dest;
    std::string date_text, time_text;
    std::string text;  // composed: lines with control lines; loaded: see load_text
    bool private_cleared = false;  // SETPRIV(false): netmail is private otherwise

    // The current stored message.
    bool found = false;
    std::int64_t cur_record = 0;  // index record number; may lie outside while not found
    std::uint32_t cur_hdr_offset = 0;
    std::vector<jam::TJamSubfield> subfields;
    std::size_t txt_pos = 0;
    // Status of the last REWRITEHDR, DELETEMSG or SETREAD, which return none.
    std::uint16_t change_status = 0;
};

class TJamMsgBase : public TMsgBase {
public:
    TJamMsgBase() = default;
    // DONE: closes what is open; the lock goes with the .jhr descriptor.
    ~TJamMsgBase() override;

    bool INIT() override;
    std::uint8_t GETID() override { return 6; }
    // ST: the path stem, e.g. /var/spool/ftn/netmail; a trailing separator
    // and a ".jhr" are dropped, a relative stem is taken from the current
    // directory.
    void SETMSGPATH(std::string_view ST) override;
    // Opens the base, creating it (directory and all four files) when its
    // .jhr does not exist. 700 for a damaged base, which is left untouched;
    // 5 when the header lock stays held by another program.
    std::uint16_t OPENMSGBASE() override;
    std::uint16_t CLOSEMSGBASE() override;
    // Creates an empty base; k_status_exists (touching nothing) when its .jhr
    // exists. The limits are ignored. The base is not left open.
    std::uint16_t CREATEMSGBASE(std::uint16_t MAXMSG, std::uint16_t MAXDAYS) override;
    bool MSGBASEEXISTS() override;
    // Takes the header lock for several messages; WRITEMSG otherwise takes
    // it for each message on its own.
    bool LOCKMSGBASE() override;
    bool UNLOCKMSGBASE() override;
    void SETDEST(const TMsgAddr& ADDR) override;
    void SETORIG(const TMsgAddr& ADDR) override;
    void SETFROM(std::string_view NAME) override;   // at most 35 characters
    void SETTO(std::string_view NAME) override;     // at most 35
    void SETSUBJ(std::string_view STR) override;    // at most 71
    void SETCOST(std::uint16_t SCOST) override;
    void SETREFER(std::int32_t SREFER) override;
    void SETSEEALSO(std::int32_t SALSO) override;
    void SETDATE(std::string_view SDATE) override;
    void SETTIME(std::string_view STIME) override;
    void SETLOCAL(bool LS) override { set_attr(jam::k_attr_local, LS); }
    void SETRCVD(bool RS) override { set_attr(jam::k_attr_read, RS); }
    // Marks the current stored message read; true when the base was changed.
    bool SETREAD(bool RS) override;
    void SETPRIV(bool PS) override;
    void SETCRASH(bool SS) override { set_attr(jam::k_attr_crash, SS); }
    void SETKILLSENT(bool SS) override { set_attr(jam::k_attr_killsent, SS); }
    void SETSENT(bool SS) override { set_attr(jam::k_attr_sent, SS); }
    void SETFATTACH(bool SS) override { set_attr(jam::k_attr_fileattach, SS); }
    void SETREQRCT(bool SS) override { set_attr(jam::k_attr_receiptreq, SS); }
    void SETREQAUD(bool) override {}  // JAM has no audit-request bit
    void SETRETRCT(bool) override {}  // nor a return-receipt bit
    void SETFILEREQ(bool SS) override { set_attr(jam::k_attr_filerequest, SS); }
    void SETHOLD(bool SH) override { set_attr(jam::k_attr_hold, SH); }
    void DOSTRING(std::string_view STR) override;
    void DOCHAR(char CH) override;
    void DOSTRINGLN(std::string_view STR) override;
    // Adds the message: 0, a shared MSGST_* status of the file system (5 when
    // the lock stays held elsewhere), or one of this back end's statuses. A
    // failure leaves every file of the base as it was.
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
    std::int32_t GETNEXTSEEALSO() override;
    std::int32_t GETMSGNUM() override;
    void GETORIG(TMsgAddr& ADDR) override;
    void GETDEST(TMsgAddr& ADDR) override;
    bool ISLOCAL() override { return has_attr(jam::k_attr_local); }
    bool ISCRASH() override { return has_attr(jam::k_attr_crash); }
    bool ISKILLSENT() override { return has_attr(jam::k_attr_killsent); }
    bool ISSENT() override { return has_attr(jam::k_attr_sent); }
    bool ISFATTACH() override { return has_attr(jam::k_attr_fileattach); }
    bool ISREQRCT() override { return has_attr(jam::k_attr_receiptreq); }
    bool ISREQAUD() override { return false; }
    bool ISRETRCT() override { return false; }
    bool ISFILEREQ() override { return has_attr(jam::k_attr_filerequest); }
    bool ISRCVD() override { return has_attr(jam::k_attr_read); }
    bool ISREAD() override { return has_attr(jam::k_attr_read); }
    bool ISPRIV() override { return has_attr(jam::k_attr_private); }
    bool ISHOLD() override { return has_attr(jam::k_attr_hold); }
    bool ISDELETED() override { return has_attr(jam::k_attr_deleted); }
    bool ISECHOED() override { return has_attr(jam::k_attr_typeecho); }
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
    void REWRITEHDR() override;
    void DELETEMSG() override;
    std::int32_t NUMBEROFMSGS() override;
    // A netmail writer keeps no reader's place: 0, and nothing is stored.
    std::int32_t GETLASTREAD() override { return 0; }
    void SETLASTREAD(std::int32_t) override {}
    std::int32_t GETTXTPOS() override;
    void SETTXTPOS(std::int32_t TP) override;

    // Direct and immediate delivery as attribute bits.
    void SETDIRECT(bool SS) override { set_attr(jam::k_attr_direct, SS); }
    void SETIMMEDIATE(bool SS) override { set_attr(jam::k_attr_immediate, SS); }

    // For tests and tools: the work area, null before INIT.
    const TJamState* state() const { return st_.get(); }

private:
    void set_attr(std::uint32_t bit, bool on);
    bool has_attr(std::uint32_t bit) const;
    std::string file_name(std::string_view ext) const;
    std::uint16_t create_base();
    std::uint16_t open_data_files();
    std::uint16_t check_locked(jam::TJamSnapshot& snap);
    std::uint16_t take_lock();
    std::uint16_t lock_whole_header();
    std::uint16_t drop_lock();
    void close_files();
    std::uint16_t append_locked(const std::vector<std::uint8_t>& subs, const std::string& body,
                                jam::TJamMsgHeader& h);
    std::uint16_t change_locked(const jam::TJamMsgHeader& h, bool deleting);
    std::uint16_t change_current(const jam::TJamMsgHeader& h, bool deleting);
    // Read side.
    std::uint32_t record_count();
    std::uint32_t base_number();
    bool load_header(std::int64_t record);
    void seek_walk(std::int64_t from, int step);
    void load_text();

    std::unique_ptr<TJamState> st_;
};

}  // namespace quilt
