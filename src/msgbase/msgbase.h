#pragma once
// The message base interface: one abstract object over the four stored-message
// formats (Fido *.msg, Squish, Hudson, Ezycom). The program writes netmail
// through it; the reading and maintenance operations exist for completeness
// and for tests that read back what was written.
//
// Operations keep their fixed order. Status results are 16-bit, 0 = success.
// Message numbers, positions and counts are 32-bit signed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/syserr.h"
#include "util/text.h"

namespace quilt {

// Address record of the message base interface.
struct TMsgAddr {
    std::uint16_t ZONE = 0;
    std::uint16_t NET = 0;
    std::uint16_t NODE = 0;
    std::uint16_t POINT = 0;
    Text<20> DOMAIN;  // no back end stores it
};

// The statuses of a file-system failure, the same in every back end. A back
// end's statuses of its own lie at 100 and above (see its header), so that a
// number in the log means one thing whatever the kind of the area.
constexpr std::uint16_t k_status_no_locking = 1;  // the file system offers no locks
constexpr std::uint16_t k_status_not_found = 2;   // a file or directory of the base is missing
constexpr std::uint16_t k_status_busy = 5;        // another process holds the file or its lock
constexpr std::uint16_t k_status_denied = 65;     // no permission, or a read-only file system
constexpr std::uint16_t k_status_exists = 80;     // the name is taken
constexpr std::uint16_t k_status_invalid = 87;    // a bad request, such as a closed file
constexpr std::uint16_t k_status_no_space = 39;   // disk full
constexpr std::uint16_t k_status_too_long = 206;  // a path longer than the base allows
constexpr std::uint16_t k_status_io = 29;         // a read or write failed in the device

// The status of a file-system failure; 0 for none.
std::uint16_t io_status(TIoError e);

enum TMsgMailType : std::uint8_t { MMTNORMAL = 0, MMTECHOMAIL = 1, MMTNETMAIL = 2 };

// Longest display line GETSTRING returns.
extern std::uint8_t MAXLEN;

// zone:net/node, never a point or a domain.
std::string POINTLESSADDRSTR(const TMsgAddr& addr);

class TMsgBase {
public:
    TMsgBase() = default;
    TMsgBase(const TMsgBase&) = delete;
    TMsgBase& operator=(const TMsgBase&) = delete;
    // The destructor is DONE: it releases what the back end holds (the Fido
    // back end deletes the temporary file of a message never written). It does
    // not close the area; callers call CLOSEMSGBASE first.
    virtual ~TMsgBase() = default;

    // Constructor step: allocates and initialises the work area. False when it
    // cannot; the caller then discards the object.
    virtual bool INIT() = 0;

    virtual std::uint8_t GETID() = 0;
    virtual void SETMSGPATH(std::string_view ST) = 0;
    virtual std::uint16_t OPENMSGBASE() = 0;
    virtual std::uint16_t CLOSEMSGBASE() = 0;
    virtual std::uint16_t CREATEMSGBASE(std::uint16_t MAXMSG, std::uint16_t MAXDAYS) = 0;
    virtual bool MSGBASEEXISTS() = 0;
    virtual bool LOCKMSGBASE() { return true; }
    virtual bool UNLOCKMSGBASE() { return true; }
    virtual void SETDEST(const TMsgAddr& ADDR) = 0;
    virtual void SETORIG(const TMsgAddr& ADDR) = 0;
    virtual void SETFROM(std::string_view NAME) = 0;
    virtual void SETTO(std::string_view NAME) = 0;
    virtual void SETSUBJ(std::string_view STR) = 0;
    virtual void SETCOST(std::uint16_t) {}
    virtual void SETREFER(std::int32_t SREFER) = 0;
    virtual void SETSEEALSO(std::int32_t SALSO) = 0;
    virtual void SETDATE(std::string_view SDATE) = 0;
    virtual void SETTIME(std::string_view STIME) = 0;
    virtual void SETLOCAL(bool LS) = 0;
    virtual void SETRCVD(bool RS) = 0;
    virtual bool SETREAD(bool RS) = 0;
    virtual void SETPRIV(bool PS) = 0;
    virtual void SETCRASH(bool SS) = 0;
    virtual void SETKILLSENT(bool SS) = 0;
    virtual void SETSENT(bool SS) = 0;
    virtual void SETFATTACH(bool SS) = 0;
    virtual void SETREQRCT(bool SS) = 0;
    virtual void SETREQAUD(bool SS) = 0;
    virtual void SETRETRCT(bool SS) = 0;
    virtual void SETFILEREQ(bool SS) = 0;
    virtual void SETHOLD(bool) {}
    // Direct and immediate delivery, for the bases that store them (JAM).
    virtual void SETDIRECT(bool) {}
    virtual void SETIMMEDIATE(bool) {}
    virtual void DOSTRING(std::string_view STR) = 0;
    virtual void DOCHAR(char CH) = 0;
    virtual void DOSTRINGLN(std::string_view STR) = 0;
    virtual void DOKLUDGELN(std::string_view STR) { DOSTRINGLN(STR); }
    virtual std::uint16_t WRITEMSG() = 0;
    virtual char GETCHAR() = 0;
    virtual std::string GETSTRING();
    virtual std::string GETFROM() = 0;
    virtual std::string GETTO() = 0;
    virtual std::string GETSUBJ() = 0;
    virtual std::uint16_t GETCOST() { return 0; }
    virtual std::string GETDATE() = 0;
    virtual std::string GETTIME() = 0;
    virtual std::int32_t GETREFER() = 0;
    virtual std::int32_t GETSEEALSO() = 0;
    virtual std::int32_t GETNEXTSEEALSO() { return 0; }
    virtual void SETNEXTSEEALSO(std::int32_t) {}
    virtual std::int32_t GETMSGNUM() = 0;
    virtual void GETORIG(TMsgAddr& ADDR) = 0;
    virtual void GETDEST(TMsgAddr& ADDR) = 0;
    virtual bool ISLOCAL() = 0;
    virtual bool ISCRASH() = 0;
    virtual bool ISKILLSENT() = 0;
    virtual bool ISSENT() = 0;
    virtual bool ISFATTACH() = 0;
    virtual bool ISREQRCT() = 0;
    virtual bool ISREQAUD() = 0;
    virtual bool ISRETRCT() = 0;
    virtual bool ISFILEREQ() = 0;
    virtual bool ISRCVD() = 0;
    virtual bool ISREAD() = 0;
    virtual bool ISPRIV() = 0;
    virtual bool ISHOLD() { return false; }
    virtual bool ISDELETED() = 0;
    virtual void SETDELETED(bool) {}
    virtual bool ISECHOED() = 0;
    virtual std::int32_t GETMSGLOC() = 0;
    virtual void SETMSGLOC(std::int32_t ML) = 0;
    virtual void INITMSGHDR() = 0;
    virtual void MSGTXTSTARTUP() = 0;
    virtual void STARTNEWMSG() = 0;
    virtual void SEEKFIRST(std::int32_t MSGNUM) = 0;
    virtual void SEEKNEXT() = 0;
    virtual void SEEKPRIOR() = 0;
    virtual bool SEEKFOUND() = 0;
    virtual std::int32_t GETHIGHMSGNUM() = 0;
    virtual void SETMAILTYPE(TMsgMailType MT) = 0;
    virtual std::uint16_t GETSUBAREA() = 0;
    virtual void REWRITEHDR() = 0;
    virtual void DELETEMSG() = 0;
    virtual void SETECHO(bool) {}
    virtual std::int32_t NUMBEROFMSGS() = 0;
    virtual std::int32_t GETLASTREAD() = 0;
    virtual void SETLASTREAD(std::int32_t LR) = 0;
    virtual std::int32_t GETMSGDISPLAYNUM() { return GETMSGNUM(); }
    virtual std::int32_t GETTXTPOS() = 0;
    virtual void SETTXTPOS(std::int32_t TP) = 0;
    virtual std::int32_t GETHIGHACTIVEMSGNUM();
    virtual std::int32_t GETLOWACTIVEMSGNUM();
    virtual std::int32_t GETREALMSGNUM() { return GETMSGNUM(); }

    // Reached by the netmail frame for every kind; only the Fido back end
    // keeps the value (its read side assumes this zone without a zone line).
    virtual void SETDEFAULTZONE(std::uint16_t) {}

    // Brings the area at the path set by SETMSGPATH back in line after an
    // append of ours that was interrupted (the process killed, or a failure
    // whose undoing failed too): a partial record at the end is cut, a
    // half-linked message is finished or taken back, counters, indexes and
    // side tables are recounted from the messages that are whole. Called
    // after INIT and SETMSGPATH, with the area not open; the back end takes
    // the locks a writer takes. Each repair is told in take_notices() (what
    // was found and what was done). A state that no interrupted append of
    // ours can leave is not touched, and told as damaged. A consistent area
    // is only read: no byte and no file is written. An area that does not
    // exist is left alone. 0, or a status of the kind's own when the area
    // could not be checked.
    virtual std::uint16_t RECOVERMSGBASE() { return 0; }

    // Lines for the caller's log at level 1 that the back end gathered since
    // the last call (two files whose names differ only in case, a record
    // written again after another program overwrote it); cleared by the call.
    virtual std::vector<std::string> take_notices() { return {}; }

    bool WRAPPED = false;  // the current display line, or the previous, ended softly
    bool EOM = false;      // the current message's text is exhausted
};

}  // namespace quilt
