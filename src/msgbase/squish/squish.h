#pragma once
// TSquishMsgBase: the message base interface over a Squish base, the pair
// <base>.sqd (base header, then a doubly linked chain of message frames and a
// chain of free frames) and <base>.sqi (one 12-byte record per message).
//
// The base is shared with the mailer and the tosser. Every change is made
// under the base's lock, an fcntl lock on byte 0 of the .sqd file, and starts
// by re-reading the base header and the index; both are written back before
// the lock is released. Every offset read from the files is checked against
// the file size and the frame lengths before it is followed or written to,
// so a damaged base makes a change fail instead of spreading the damage.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/msgbase.h"
#include "msgbase/shfile.h"

namespace quilt {

// ---- Record sizes and constants of the format -------------------------------

constexpr std::uint16_t SQ_BASE_SIZE = 256;      // base header as created
constexpr std::uint16_t SQ_BASE_MAXSIZE = 356;   // longest base header accepted
constexpr std::uint16_t SQ_FRAME_SIZE = 28;      // frame header
constexpr std::uint16_t SQ_MSGHDR_SIZE = 238;    // message header
constexpr std::uint16_t SQ_IDX_SIZE = 12;        // index record
constexpr std::uint32_t SQ_FRAME_ID = 0xAFAE4453;
constexpr std::uint16_t SQ_FRAME_MSG = 0;
constexpr std::uint16_t SQ_FRAME_FREE = 1;
constexpr std::uint16_t SQ_MAXIDX = 16384;       // most messages the index holds
constexpr std::uint16_t SQ_IDX_SPARE = 100;      // spare index entries allocated
constexpr std::uint16_t SQ_MAXFREE = 500;        // entries of the free-frame cache
constexpr std::uint16_t SQ_MAXTEXT = 34000;      // text bytes of one message

// Result and ERROR codes besides the FILEERROR values of the shared file access.
constexpr std::uint16_t SQERR_LOCK = 5;        // the lock could not be taken
constexpr std::uint16_t SQERR_OPEN = 176;      // CREATEMSGBASE on an open base
constexpr std::uint16_t SQERR_IDXPOS = 300;    // the index file cannot be positioned or cut
constexpr std::uint16_t SQERR_NOINDEX = 999;   // the index cannot hold the messages
constexpr std::uint16_t SQERR_HDRLEN = 1001;   // base header length out of range
constexpr std::uint16_t SQERR_DAMAGED = 1002;  // an offset points outside the file or frame
constexpr std::uint16_t SQERR_NOTOPEN = 1003;  // the base is not open

// ATTR bits of the message header.
constexpr std::uint32_t SQA_PRIVATE = 0x0001;
constexpr std::uint32_t SQA_CRASH = 0x0002;
constexpr std::uint32_t SQA_RCVD = 0x0004;
constexpr std::uint32_t SQA_SENT = 0x0008;
constexpr std::uint32_t SQA_FILE = 0x0010;
constexpr std::uint32_t SQA_KILLSENT = 0x0080;
constexpr std::uint32_t SQA_LOCAL = 0x0100;
constexpr std::uint32_t SQA_HOLD = 0x0200;
constexpr std::uint32_t SQA_FREQ = 0x0800;
constexpr std::uint32_t SQA_RRREQ = 0x1000;
constexpr std::uint32_t SQA_RRCPT = 0x2000;
constexpr std::uint32_t SQA_AREQ = 0x4000;
constexpr std::uint32_t SQA_SCANNED = 0x00010000;
constexpr std::uint32_t SQA_READ = 0x80000000;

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
std::uint32_t sq_stamp(std::uint16_t year, std::uint16_t month, std::uint16_t day,
                       std::uint16_t hour, std::uint16_t min, std::uint16_t sec);
// "DD Mon YY  HH:MM:00" from the MM-DD-YY and HH:MM texts given to SETDATE
// and SETTIME; the year and the stamp of the same moment come back too.
std::string sq_azdate(std::string_view strdate, std::string_view strtime, std::uint32_t& stamp);

// ---- The back end -----------------------------------------------------------

struct TSquishState {
    std::string FN;  // base path without extension
    std::vector<std::uint8_t> MSGCHARS;
    std::uint16_t ERROR = 0;
    bool FREELOADED = false;
    share::TShFile SQDFILE;
    share::TShFile SQIFILE;
    TSqBaseHeader SQBASE;
    std::array<std::uint8_t, SQ_BASE_MAXSIZE> base_raw{};  // header bytes as read
    bool SQDOPENED = false, SQIOPENED = false;
    std::uint16_t SQIALLOC = 0;
    std::uint32_t idx_loaded = 0;  // index records read from the file
    bool LOCKED = false;
    std::uint16_t HIGHESTFREE = 0;
    TSqFrameHeader FRAME;
    TSqMsgHeader MSGHDR;
    std::uint16_t TXTCTR = 0;
    std::uint32_t CURRIDX = 0;
    std::string STRDATE, STRTIME;
    std::int32_t CURRENTFRAMEPOS = 0, CURRENTUID = 0;
    std::uint16_t SQBSIZE = SQ_BASE_SIZE;  // length of the base header
    std::uint16_t SQFSIZE = SQ_FRAME_SIZE; // frame start to message header
    std::int64_t sqd_size = 0;             // size of the data file under the lock
    std::uint16_t txt_pos = 0;             // read position in MSGCHARS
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
    void SETLOCAL(bool LS) override { SETATTR(SQA_LOCAL, LS); }
    void SETRCVD(bool RS) override { SETATTR(SQA_RCVD, RS); }
    bool SETREAD(bool RS) override;
    void SETPRIV(bool PS) override { SETATTR(SQA_PRIVATE, PS); }
    void SETCRASH(bool SS) override { SETATTR(SQA_CRASH, SS); }
    void SETKILLSENT(bool SS) override { SETATTR(SQA_KILLSENT, SS); }
    void SETSENT(bool SS) override { SETATTR(SQA_SENT, SS); }
    void SETFATTACH(bool SS) override { SETATTR(SQA_FILE, SS); }
    void SETREQRCT(bool SS) override { SETATTR(SQA_RRREQ, SS); }
    void SETREQAUD(bool SS) override { SETATTR(SQA_AREQ, SS); }
    void SETRETRCT(bool SS) override { SETATTR(SQA_RRCPT, SS); }
    void SETFILEREQ(bool SS) override { SETATTR(SQA_FREQ, SS); }
    void SETHOLD(bool SH) override { SETATTR(SQA_HOLD, SH); }
    void DOSTRING(std::string_view STR) override;
    void DOCHAR(char CH) override;
    void DOSTRINGLN(std::string_view STR) override;
    std::uint16_t WRITEMSG() override;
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
    bool ISLOCAL() override { return has_attr(SQA_LOCAL); }
    bool ISCRASH() override { return has_attr(SQA_CRASH); }
    bool ISKILLSENT() override { return has_attr(SQA_KILLSENT); }
    bool ISSENT() override { return has_attr(SQA_SENT); }
    bool ISFATTACH() override { return has_attr(SQA_FILE); }
    bool ISREQRCT() override { return has_attr(SQA_RRREQ); }
    bool ISREQAUD() override { return has_attr(SQA_AREQ); }
    bool ISRETRCT() override { return has_attr(SQA_RRCPT); }
    bool ISFILEREQ() override { return has_attr(SQA_FREQ); }
    bool ISRCVD() override { return has_attr(SQA_RCVD); }
    bool ISREAD() override { return has_attr(SQA_READ); }
    bool ISPRIV() override { return has_attr(SQA_PRIVATE); }
    bool ISHOLD() override { return has_attr(SQA_HOLD); }
    bool ISDELETED() override;
    bool ISECHOED() override { return !has_attr(SQA_SCANNED); }
    void SETECHO(bool ES) override { SETATTR(SQA_SCANNED, !ES); }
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
    bool WRITEBASE();
    std::int32_t GETBEGINFRAME();
    std::int32_t GETHIGHWATER();
    // Reads the frame header at FPOS; false (ERROR set) when it cannot be
    // read or does not lie wholly inside the data file.
    bool READFRAME(std::uint32_t FPOS, TSqFrameHeader& FR);
    bool WRITEFRAME(std::uint32_t FPOS, const TSqFrameHeader& FR);
    // Takes the frame at FPOS out of its chain by pointing its neighbours at
    // each other; a neighbour that does not point back at FPOS is left alone.
    void UNLINKFRAME(std::uint32_t FPOS, const TSqFrameHeader& FR);
    bool LINKFRAMENEXT(TSqFrameHeader& FR, std::uint32_t OTHERFRAME, std::uint32_t FRAMEPOS);
    // Best fit among the free frames strictly longer than FL; FL 0 and
    // FRAMEPOS = ENDFRAME when none fits.
    void FINDFRAME(std::uint32_t& FL, std::uint32_t& FRAMEPOS);
    bool READMSGHDR(std::uint32_t FPOS, TSqMsgHeader& MH);
    bool WRITEMSGHDR(std::uint32_t FPOS, const TSqMsgHeader& MH);
    bool WRITETEXT(std::uint32_t FPOS);
    bool READTEXT();
    void READIDX();
    bool WRITEIDX();
    std::int32_t GETIDXFRAMEPOS(std::uint32_t ENTRY);
    std::uint32_t GETIDXHASH(std::uint32_t ENTRY);
    void SETATTR(std::uint32_t BIT, bool ON);
    void LOADFREE();
    std::int32_t IDXHIGHEST();
    // Deletes the message numbered MSGNUM; true when it was found and removed.
    bool KILLMSG(std::int32_t MSGNUM);
    void KILLEXCESS();

    // Inspection, for maintenance tools and tests.
    std::uint16_t error() const { return SQINFO ? SQINFO->ERROR : 0; }
    const TSqBaseHeader& base_header() const { return SQINFO->SQBASE; }
    const std::string& path() const { return SQINFO->FN; }
    bool locked() const { return SQINFO && SQINFO->LOCKED; }
    std::vector<TSqIndexRec> index() const;

private:
    bool has_attr(std::uint32_t bit) const { return SQINFO && (SQINFO->MSGHDR.ATTR & bit) != 0; }
    std::string file_name(std::string_view ext) const;
    bool ok_frame(std::uint32_t pos, const TSqFrameHeader& fr) const;
    bool header_sane() const;
    bool read_at(std::uint32_t pos, std::uint8_t* buf, std::uint16_t n);
    bool write_at(std::uint32_t pos, const std::uint8_t* buf, std::uint16_t n);
    void refresh_size();
    bool kill_entry(std::uint32_t entry);
    bool release_lock(bool write_back);
    std::uint16_t write_locked(bool& changed);
    bool make_room();

    std::unique_ptr<TSquishState> SQINFO;
    std::vector<TSqIndexRec> SQIDX;  // SQIDX[0] is entry 1
    bool INDEXREAD = false;
    std::vector<TSqFreeEntry> FREEARRAY;  // FREEARRAY[0] is entry 1
};

}  // namespace quilt
