#pragma once
// TSquishMsgBase: the message base interface over a Squish base, the pair
// <base>.sqd (base header, then a doubly linked chain of message frames and a
// chain of free frames) and <base>.sqi (one 12-byte record per message).
//
// The base is shared with the mailer and the tosser. Every change is made
// under the base's lock, an fcntl lock on byte 0 of the .sqd file, and starts
// by re-reading the base header and the index. Each change writes its steps
// in an order chosen so that a process killed between any two of them leaves
// a base that the next change repairs and goes on with, and the base header,
// which counts the messages, is written last: it is the moment the change
// takes effect. A change that fails half-way puts back every byte it had
// written, from the copies it kept, and cuts the files to their old sizes.
// The index file is never cut except to drop the records of removed messages
// once the header no longer counts them.
//
// Other Squish software fills in its new index record just after releasing
// the lock, so a record inside the message count that is not there yet (past
// the end of the file, or still zero) is left for its writer and never
// overwritten.
//
// Every offset read from the files is checked against the file size and the
// frame lengths before it is followed or written to, so a damaged base makes
// a change fail instead of spreading the damage. Every failed write is kept
// as the object's write error: the WRITEMSG or UNLOCKMSGBASE that made it
// reports it.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/msgbase.h"
#include "msgbase/shfile.h"
#include "util/syserr.h"

namespace quilt {

// ---- Record sizes and limits ---------------------------------------------------

constexpr std::uint16_t k_sq_base_size = 256;    // base header as created
constexpr std::uint16_t k_sq_base_max = 356;     // longest base header accepted
constexpr std::uint16_t k_sq_frame_size = 28;    // frame header
constexpr std::uint16_t k_sq_msghdr_size = 238;  // message header
constexpr std::uint16_t k_sq_idx_size = 12;      // index record
constexpr std::uint32_t k_sq_frame_id = 0xAFAE4453;
constexpr std::uint16_t k_sq_frame_msg = 0;
constexpr std::uint16_t k_sq_frame_free = 1;
constexpr std::uint16_t k_sq_max_idx = 16384;     // most messages the index holds
constexpr std::uint16_t k_sq_idx_spare = 100;     // spare index entries allocated
constexpr std::uint16_t k_sq_max_free = 500;      // entries of the free-frame cache
constexpr std::uint16_t k_sq_max_text = 34000;    // text bytes of one message
constexpr std::uint16_t k_sq_max_control = 4096;  // control-area bytes of one message
// Most index records, counted from the end, that may still wait for the
// writer that added their messages; more than that is a damaged base.
constexpr std::uint32_t k_sq_max_pending = 64;

// Statuses of this back end besides the shared MSGST_* ones.
constexpr std::uint16_t k_sq_err_index_pos = 300;    // the index file cannot be positioned or cut
constexpr std::uint16_t k_sq_err_base_open = 301;    // CREATEMSGBASE on an open base
constexpr std::uint16_t k_sq_err_no_index = 302;     // the index cannot hold the messages
constexpr std::uint16_t k_sq_err_no_undo = 303;      // no memory to keep what a change overwrites
constexpr std::uint16_t k_sq_err_header_len = 1101;  // base header length out of range
constexpr std::uint16_t k_sq_err_damaged = 1102;     // the base's structure cannot be trusted
constexpr std::uint16_t k_sq_err_not_open = 1103;    // the base is not open (or INIT failed)

// ATTR bits of the message header.
constexpr std::uint32_t k_sqa_private = 0x0001;
constexpr std::uint32_t k_sqa_crash = 0x0002;
constexpr std::uint32_t k_sqa_rcvd = 0x0004;
constexpr std::uint32_t k_sqa_sent = 0x0008;
constexpr std::uint32_t k_sqa_file = 0x0010;
constexpr std::uint32_t k_sqa_killsent = 0x0080;
constexpr std::uint32_t k_sqa_local = 0x0100;
constexpr std::uint32_t k_sqa_hold = 0x0200;
constexpr std::uint32_t k_sqa_freq = 0x0800;
constexpr std::uint32_t k_sqa_rrreq = 0x1000;
constexpr std::uint32_t k_sqa_rrcpt = 0x2000;
constexpr std::uint32_t k_sqa_areq = 0x4000;
constexpr std::uint32_t k_sqa_scanned = 0x00010000;
constexpr std::uint32_t k_sqa_read = 0x80000000;

// ---- Records ----------------------------------------------------------------

struct TSqBaseHeader {
    std::uint16_t LEN = 0;
    std::uint16_t RSVD1 = 0;
    std::uint32_t NUMMSG = 0;
    std::uint32_t HIGHMSG = 0;
    std::uint32_t SKIPMSG = 0;
    std::uint32_t HIGHWATER = 0;
    std::uint32_t UID = 0;
    std::string BASE;  // at most 79 characters on disk
    std::uint32_t BEGINFRAME = 0;
    std::uint32_t LASTFRAME = 0;
    std::uint32_t FIRSTFREE = 0;
    std::uint32_t LASTFREE = 0;
    std::uint32_t ENDFRAME = 0;
    std::uint32_t MAXMSG = 0;
    std::uint16_t KEEPDAYS = 0;
    std::uint16_t SQHDRSIZE = 0;
};

struct TSqFrameHeader {
    std::uint32_t ID = 0;
    std::uint32_t NEXTFRAME = 0;
    std::uint32_t PREVFRAME = 0;
    std::uint32_t FRAMELENGTH = 0;
    std::uint32_t MSGLENGTH = 0;
    std::uint32_t CONTROLLENGTH = 0;
    std::uint16_t FRAMETYPE = 0;
    std::uint16_t RSVD = 0;
};

struct TSqAddr {
    std::uint16_t ZONE = 0, NET = 0, NODE = 0, POINT = 0;
};

struct TSqMsgHeader {
    std::uint32_t ATTR = 0;
    std::string MSGFROM;  // at most 35 characters on disk
    std::string MSGTO;    // at most 35
    std::string SUBJ;     // at most 71
    TSqAddr ORIG;
    TSqAddr DEST;
    std::uint32_t DATEWRITTEN = 0;  // DOS stamp, date word low
    std::uint32_t DATEARRIVED = 0;
    std::uint16_t UTCOFFSET = 0;
    std::uint32_t REPLYTO = 0;
    std::array<std::uint32_t, 10> REPLIES{};
    std::string AZDATE;  // at most 19
};

// OFS 0 marks a record that is not known (yet): no frame starts at 0.
struct TSqIndexRec {
    std::uint32_t OFS = 0;
    std::uint32_t UMSGID = 0;
    std::uint32_t HASH = 0;
};

struct TSqFreeEntry {
    std::uint32_t FREEPOS = 0;  // 0 = empty entry
    std::uint32_t FREESIZE = 0;
};

// Field-by-field encoding. The encoders write exactly the record's bytes; the
// base header encoder leaves the bytes it has no field for (RSVD2, and a
// longer header's tail) as they are in `p`.
void encode_base(const TSqBaseHeader& h, std::uint8_t* p);
TSqBaseHeader decode_base(const std::uint8_t* p);
void encode_frame(const TSqFrameHeader& f, std::uint8_t* p);
TSqFrameHeader decode_frame(const std::uint8_t* p);
void encode_msghdr(const TSqMsgHeader& m, std::uint8_t* p);
TSqMsgHeader decode_msghdr(const std::uint8_t* p);
void encode_idx(const TSqIndexRec& r, std::uint8_t* p);
TSqIndexRec decode_idx(const std::uint8_t* p);

// The Squish index hash of a name (letters compared without regard to case).
std::uint32_t SQHASHNAME(std::string_view name);

// DOS date stamp with the date word in bits 0-15 and the time word above,
// as the message header keeps it.
std::uint32_t sq_stamp(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned min,
                       unsigned sec);
// "DD Mon YY  HH:MM:00" from the MM-DD-YY and HH:MM texts given to SETDATE
// and SETTIME; `stamp` gets the message header's stamp of the same moment.
// Two characters that are not both digits count as 0.
std::string sq_azdate(std::string_view strdate, std::string_view strtime, std::uint32_t& stamp);

// Test seam: when set, called before each write and each size change the
// back end makes to the files of an open base; a result other than none
// makes that call fail with it, unmade. The hook may also end the process
// there. Null in the program.
extern TIoError (*sq_write_hook)();

// ---- The back end -----------------------------------------------------------

// Bytes a change overwrote, kept so that a change that fails can put them
// back.
struct TSqUndo {
    bool index = false;  // in the .sqi file, else in the .sqd file
    std::int64_t at = 0;
    std::vector<std::uint8_t> old;
};

struct TSquishState {
    std::string FN;  // base path without extension
    std::array<std::uint8_t, k_sq_max_text> MSGCHARS{};
    // The message header, control area and text of a new message, as one
    // write.
    std::array<std::uint8_t, k_sq_msghdr_size + k_sq_max_control + k_sq_max_text> body{};
    std::uint16_t ERROR = 0;
    bool FREELOADED = false;
    share::TShFile SQDFILE;
    share::TShFile SQIFILE;
    // Declared after SQDFILE so that it is released before the file closes.
    share::TRangeLock base_lock;
    TSqBaseHeader SQBASE;
    std::array<std::uint8_t, k_sq_base_max> base_raw{};  // header bytes as last read or written
    bool SQDOPENED = false, SQIOPENED = false;
    std::uint16_t SQIALLOC = 0;
    std::uint32_t idx_loaded = 0;  // index records read from the file
    bool LOCKED = false;
    std::uint16_t HIGHESTFREE = 0;
    TSqFrameHeader FRAME;
    TSqMsgHeader MSGHDR;
    std::uint16_t TXTCTR = 0;
    // Control lines of the message being written: each begins with ^A; the
    // NUL that ends the area is added by WRITEMSG.
    std::array<std::uint8_t, k_sq_max_control> control{};
    std::uint16_t control_len = 0;
    std::uint32_t CURRIDX = 0;
    std::string STRDATE, STRTIME;
    std::int32_t CURRENTFRAMEPOS = 0, CURRENTUID = 0;
    std::uint16_t SQBSIZE = k_sq_base_size;   // length of the base header
    std::uint16_t SQFSIZE = k_sq_frame_size;  // frame start to message header
    std::int64_t sqd_size = 0;                // size of the data file under the lock
    std::uint16_t txt_pos = 0;                // read position in MSGCHARS
    // Messages were removed under the lock: the index file is cut to the
    // count before the lock is released.
    bool idx_removed = false;
    // The change in progress: what its writes replaced, in order, and the
    // sizes of both files before it.
    bool in_change = false;
    std::vector<TSqUndo> undo;
    std::int64_t change_sqd_size = 0;
    std::int32_t change_sqi_records = 0;
    // The index file held every record within the count when the change
    // began, so no other writer can be about to fill one in past that size.
    bool change_sqi_whole = false;
    TIoError lock_error = TIoError::none;   // why the last lock attempt failed
    TIoError write_error = TIoError::none;  // first failed write since the lock was taken
};

class TSquishMsgBase : public TMsgBase {
public:
    TSquishMsgBase() = default;
    ~TSquishMsgBase() override;

    bool INIT() override;
    std::uint8_t GETID() override { return 1; }
    void SETMSGPATH(std::string_view ST) override;
    std::uint16_t OPENMSGBASE() override;
    std::uint16_t CLOSEMSGBASE() override;
    std::uint16_t CREATEMSGBASE(std::uint16_t MAXMSG, std::uint16_t MAXDAYS) override;
    bool MSGBASEEXISTS() override;
    bool LOCKMSGBASE() override;
    // Writes back what changed under the lock and releases it; false when a
    // write, under this lock or now, failed.
    bool UNLOCKMSGBASE() override;
    void SETDEST(const TMsgAddr& ADDR) override;
    void SETORIG(const TMsgAddr& ADDR) override;
    void SETFROM(std::string_view NAME) override;
    void SETTO(std::string_view NAME) override;
    void SETSUBJ(std::string_view STR) override;
    void SETREFER(std::int32_t SREFER) override;
    void SETSEEALSO(std::int32_t SALSO) override;
    void SETDATE(std::string_view SDATE) override;
    void SETTIME(std::string_view STIME) override;
    void SETLOCAL(bool LS) override { SETATTR(k_sqa_local, LS); }
    void SETRCVD(bool RS) override { SETATTR(k_sqa_rcvd, RS); }
    bool SETREAD(bool RS) override;
    void SETPRIV(bool PS) override { SETATTR(k_sqa_private, PS); }
    void SETCRASH(bool SS) override { SETATTR(k_sqa_crash, SS); }
    void SETKILLSENT(bool SS) override { SETATTR(k_sqa_killsent, SS); }
    void SETSENT(bool SS) override { SETATTR(k_sqa_sent, SS); }
    void SETFATTACH(bool SS) override { SETATTR(k_sqa_file, SS); }
    void SETREQRCT(bool SS) override { SETATTR(k_sqa_rrreq, SS); }
    void SETREQAUD(bool SS) override { SETATTR(k_sqa_areq, SS); }
    void SETRETRCT(bool SS) override { SETATTR(k_sqa_rrcpt, SS); }
    void SETFILEREQ(bool SS) override { SETATTR(k_sqa_freq, SS); }
    void SETHOLD(bool SH) override { SETATTR(k_sqa_hold, SH); }
    void DOSTRING(std::string_view STR) override;
    void DOCHAR(char CH) override;
    void DOSTRINGLN(std::string_view STR) override;
    // Adds a control line (given with or without its leading ^A, without a
    // line end) to the message's control area; a line that does not fit
    // whole is dropped.
    void DOKLUDGELN(std::string_view STR) override;
    std::uint16_t WRITEMSG() override;
    // The control lines come first, each as a text line of its own, then the
    // text.
    char GETCHAR() override;
    std::string GETFROM() override;
    std::string GETTO() override;
    std::string GETSUBJ() override;
    std::string GETDATE() override;
    std::string GETTIME() override;
    std::int32_t GETREFER() override;
    std::int32_t GETSEEALSO() override;
    std::int32_t GETMSGNUM() override;
    void GETORIG(TMsgAddr& ADDR) override;
    void GETDEST(TMsgAddr& ADDR) override;
    bool ISLOCAL() override { return has_attr(k_sqa_local); }
    bool ISCRASH() override { return has_attr(k_sqa_crash); }
    bool ISKILLSENT() override { return has_attr(k_sqa_killsent); }
    bool ISSENT() override { return has_attr(k_sqa_sent); }
    bool ISFATTACH() override { return has_attr(k_sqa_file); }
    bool ISREQRCT() override { return has_attr(k_sqa_rrreq); }
    bool ISREQAUD() override { return has_attr(k_sqa_areq); }
    bool ISRETRCT() override { return has_attr(k_sqa_rrcpt); }
    bool ISFILEREQ() override { return has_attr(k_sqa_freq); }
    bool ISRCVD() override { return has_attr(k_sqa_rcvd); }
    bool ISREAD() override { return has_attr(k_sqa_read); }
    bool ISPRIV() override { return has_attr(k_sqa_private); }
    bool ISHOLD() override { return has_attr(k_sqa_hold); }
    bool ISDELETED() override;
    bool ISECHOED() override { return !has_attr(k_sqa_scanned); }
    void SETECHO(bool ES) override { SETATTR(k_sqa_scanned, !ES); }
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
    void SETMAILTYPE(TMsgMailType) override {}
    std::uint16_t GETSUBAREA() override { return 0; }
    void REWRITEHDR() override;
    void DELETEMSG() override;
    std::int32_t NUMBEROFMSGS() override;
    std::int32_t GETLASTREAD() override;
    void SETLASTREAD(std::int32_t LR) override;
    std::int32_t GETMSGDISPLAYNUM() override;
    std::int32_t GETTXTPOS() override;
    void SETTXTPOS(std::int32_t TP) override;
    std::int32_t GETREALMSGNUM() override;

    // Own operations.
    std::uint16_t SQDOPEN();
    std::uint16_t SQIOPEN();
    void SQDCLOSE();
    void SQICLOSE();
    void READBASE();
    // Writes the base header back; false (ERROR and the write error set)
    // when that fails.
    bool WRITEBASE();
    std::int32_t GETBEGINFRAME();
    std::int32_t GETHIGHWATER();
    // Reads the frame header at FPOS; false (ERROR set) when it cannot be
    // read or does not lie wholly inside the data file.
    bool READFRAME(std::uint32_t FPOS, TSqFrameHeader& FR);
    bool WRITEFRAME(std::uint32_t FPOS, const TSqFrameHeader& FR);
    // Takes the frame at FPOS out of its chain by pointing its neighbours at
    // each other (the base header is not touched): the next frame's back
    // link first, the previous frame's forward link last, so that the chain
    // read forwards stays whole if the process stops between the two. A
    // neighbour of another chain, or one that points neither at FPOS nor at
    // the frame beyond it, is refused. False (ERROR set) when refused or a
    // write failed.
    bool UNLINKFRAME(std::uint32_t FPOS, const TSqFrameHeader& FR);
    bool LINKFRAMENEXT(TSqFrameHeader& FR, std::uint32_t OTHERFRAME, std::uint32_t FRAMEPOS);
    // Best fit among the cached free frames strictly longer than FL: true,
    // FRAMEPOS its offset and FL its length; false, FL 0 and FRAMEPOS =
    // ENDFRAME when none fits. It only chooses: the frame stays in the free
    // chain until WRITEMSG takes it.
    bool FINDFRAME(std::uint32_t& FL, std::uint32_t& FRAMEPOS);
    bool READMSGHDR(std::uint32_t FPOS, TSqMsgHeader& MH);
    bool WRITEMSGHDR(std::uint32_t FPOS, const TSqMsgHeader& MH);
    // Writes the new message's header, control area (with its NUL) and text
    // in one write at FPOS, where its message header starts.
    bool WRITETEXT(std::uint32_t FPOS);
    bool READTEXT();
    void READIDX();
    // Index records are written as they change; this cuts the file to the
    // count when messages were removed under the lock. False (ERROR set) on
    // failure.
    bool WRITEIDX();
    std::int32_t GETIDXFRAMEPOS(std::uint32_t ENTRY);
    std::uint32_t GETIDXHASH(std::uint32_t ENTRY);
    void SETATTR(std::uint32_t BIT, bool ON);
    // Fills the free-frame cache from the free chain; the walk ends at
    // LASTFREE, or at the first frame that is not a sound member of the
    // chain (frames behind it are not reused).
    void LOADFREE();
    std::int32_t IDXHIGHEST();
    // Deletes the message numbered MSGNUM; true when it was found and removed.
    bool KILLMSG(std::int32_t MSGNUM);
    void KILLEXCESS();

    // Inspection, for maintenance tools and tests.
    std::uint16_t error() const { return SQINFO ? SQINFO->ERROR : 0; }
    const std::string& path() const;
    bool locked() const { return SQINFO && SQINFO->LOCKED; }
    // The index records within the message count, in order; OFS 0 marks one
    // that its writer has not filled in yet.
    std::vector<TSqIndexRec> index() const;

private:
    bool has_attr(std::uint32_t bit) const { return SQINFO && (SQINFO->MSGHDR.ATTR & bit) != 0; }
    std::string file_name(std::string_view ext) const;
    bool ok_frame(std::uint32_t pos, const TSqFrameHeader& fr) const;
    bool header_sane();
    bool live_record(std::uint32_t entry);
    bool pending_tail_sane();
    std::uint32_t first_pending() const;
    bool named_within_count(std::uint32_t ofs) const;
    std::uint32_t control_area_len() const;
    bool read_data(std::uint32_t pos, std::uint8_t* buf, std::size_t n);
    bool write_data(std::uint32_t pos, const std::uint8_t* buf, std::size_t n);
    bool put_bytes(bool index, std::int64_t at, const std::uint8_t* buf, std::size_t n);
    bool cut_file(bool index, std::int64_t size);
    void note_write_error(TIoError e);
    bool write_records(std::uint32_t first, std::uint32_t count);
    bool cut_index();
    void refresh_size();
    void resync();
    bool begin_change();
    bool finish_change(bool own, bool good);
    void undo_change();
    bool relink(std::uint32_t at, bool forward, std::uint32_t pos, std::uint32_t to,
                std::uint16_t type);
    bool unlink_between(std::uint32_t pos, std::uint32_t prev, std::uint32_t next, bool free_chain);
    bool pick_free(std::uint32_t need, std::uint32_t& pos, TSqFrameHeader& fr);
    bool cached_free(std::uint32_t pos) const;
    bool append_free(std::uint32_t pos, TSqFrameHeader fr);
    bool load_free(bool repair);
    bool drop_entry(std::uint32_t entry);
    bool kill_entry(std::uint32_t entry);
    bool repair_leftovers();
    bool repair_index();
    bool drop_freed_entries();
    bool repair_chain_ends();
    bool chain_sane();
    bool release_lock();
    std::uint16_t write_locked();
    bool append_message();
    bool make_room();

    std::unique_ptr<TSquishState> SQINFO;
    std::unique_ptr<TSqIndexRec[]> SQIDX;  // SQIDX[0] is entry 1; SQIALLOC entries
    bool INDEXREAD = false;
    std::unique_ptr<std::array<TSqFreeEntry, k_sq_max_free>> FREEARRAY;  // [0] is entry 1
};

}  // namespace quilt
