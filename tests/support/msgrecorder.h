/*
 * Implements TMsgBase by writing each modifying call as one text line into a TRecording held by
 * reference. INIT, OPENMSGBASE and WRITEMSG answer with values the test has placed in that
 * recording. Each setter appends its name and argument, booleans as 1 or 0 and numbers in decimal,
 * so a test compares plain strings in call order. Reading methods return empty strings, zero,
 * false or a default address, and GETCHAR ends the text at once, so code reading from the recorder
 * sees one empty message. The recording must outlive every recorder that refers to it, and several
 * recorders can append to one recording.
 */
#pragma once
// A message base that records what the program asks of it, so that frame
// and receipt tests check the calls instead of one back end's bytes. Every
// call that changes the message is kept as one line of text ("SETTO
// Coordinator", "DOKLUDGELN \x01PID: ..."); the statuses it answers are set
// by the test.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "msgbase/msgbase.h"

namespace quilt::testing {

// What every recorder of a test run saw, in order: one entry per message
// base object, shared so that a test can read it after the program under
// test has destroyed the object.
struct TRecording {
    // Every recorded call appends here in call order; nothing in the recorder removes entries.
    std::vector<std::string> calls;
    std::string path;                 // the last SETMSGPATH
    std::uint16_t open_status = 0;    // OPENMSGBASE answers this
    std::uint16_t write_status = 0;   // WRITEMSG answers this
    bool init_ok = true;              // INIT answers this
    int messages_written = 0;         // WRITEMSG calls answered with 0
    std::vector<std::string> notices;  // handed out (and cleared) by take_notices

    // The calls from the last STARTNEWMSG up to the next WRITEMSG, without
    // WRITEMSG itself.
    std::vector<std::string> last_message() const;
};

class TMsgRecorder : public TMsgBase {
public:
    explicit TMsgRecorder(TRecording& rec) : rec_(rec) {}

    // INIT is recorded even when init_ok makes it fail, so a test sees the attempt.
    bool INIT() override { rec_.calls.push_back("INIT"); return rec_.init_ok; }
    std::uint8_t GETID() override { return 0; }
    void SETMSGPATH(std::string_view ST) override {
        rec_.path = std::string(ST);
        rec_.calls.push_back("SETMSGPATH " + rec_.path);
    }
    std::uint16_t OPENMSGBASE() override { rec_.calls.push_back("OPENMSGBASE"); return rec_.open_status; }
    std::uint16_t CLOSEMSGBASE() override { rec_.calls.push_back("CLOSEMSGBASE"); return 0; }
    // The limits are neither used nor recorded; only the call itself is.
    std::uint16_t CREATEMSGBASE(std::uint16_t MAXMSG, std::uint16_t MAXDAYS) override { (void)MAXMSG; (void)MAXDAYS; rec_.calls.push_back("CREATEMSGBASE"); return 0; }
    // Reports every base as absent.
    bool MSGBASEEXISTS() override { return false; }
    void SETDEST(const TMsgAddr& ADDR) override { rec_.calls.push_back(std::string("SETDEST ") + addr_text(ADDR)); }
    void SETORIG(const TMsgAddr& ADDR) override { rec_.calls.push_back(std::string("SETORIG ") + addr_text(ADDR)); }
    void SETFROM(std::string_view NAME) override { rec_.calls.push_back(std::string("SETFROM ") + std::string(NAME)); }
    void SETTO(std::string_view NAME) override { rec_.calls.push_back(std::string("SETTO ") + std::string(NAME)); }
    void SETSUBJ(std::string_view STR) override { rec_.calls.push_back(std::string("SETSUBJ ") + std::string(STR)); }
    void SETREFER(std::int32_t SREFER) override { rec_.calls.push_back(std::string("SETREFER ") + std::to_string(static_cast<long long>(SREFER))); }
    void SETSEEALSO(std::int32_t SALSO) override { rec_.calls.push_back(std::string("SETSEEALSO ") + std::to_string(static_cast<long long>(SALSO))); }
    void SETDATE(std::string_view SDATE) override { rec_.calls.push_back(std::string("SETDATE ") + std::string(SDATE)); }
    void SETTIME(std::string_view STIME) override { rec_.calls.push_back(std::string("SETTIME ") + std::string(STIME)); }
    void SETLOCAL(bool LS) override { rec_.calls.push_back(std::string("SETLOCAL ") + std::string(LS ? "1" : "0")); }
    void SETRCVD(bool RS) override { rec_.calls.push_back(std::string("SETRCVD ") + std::string(RS ? "1" : "0")); }
    // Records the flag and always reports success.
    bool SETREAD(bool RS) override { rec_.calls.push_back(std::string("SETREAD ") + (RS ? "1" : "0")); return true; }
    void SETPRIV(bool PS) override { rec_.calls.push_back(std::string("SETPRIV ") + std::string(PS ? "1" : "0")); }
    void SETCRASH(bool SS) override { rec_.calls.push_back(std::string("SETCRASH ") + std::string(SS ? "1" : "0")); }
    void SETKILLSENT(bool SS) override { rec_.calls.push_back(std::string("SETKILLSENT ") + std::string(SS ? "1" : "0")); }
    void SETSENT(bool SS) override { rec_.calls.push_back(std::string("SETSENT ") + std::string(SS ? "1" : "0")); }
    void SETFATTACH(bool SS) override { rec_.calls.push_back(std::string("SETFATTACH ") + std::string(SS ? "1" : "0")); }
    void SETREQRCT(bool SS) override { rec_.calls.push_back(std::string("SETREQRCT ") + std::string(SS ? "1" : "0")); }
    void SETREQAUD(bool SS) override { rec_.calls.push_back(std::string("SETREQAUD ") + std::string(SS ? "1" : "0")); }
    void SETRETRCT(bool SS) override { rec_.calls.push_back(std::string("SETRETRCT ") + std::string(SS ? "1" : "0")); }
    void SETFILEREQ(bool SS) override { rec_.calls.push_back(std::string("SETFILEREQ ") + std::string(SS ? "1" : "0")); }
    void DOSTRING(std::string_view STR) override { rec_.calls.push_back(std::string("DOSTRING ") + std::string(STR)); }
    // The character goes in unchanged, so a control character such as CR appears raw after the
    // space.
    void DOCHAR(char CH) override { rec_.calls.push_back(std::string("DOCHAR ") + std::string(1, CH)); }
    void DOSTRINGLN(std::string_view STR) override { rec_.calls.push_back(std::string("DOSTRINGLN ") + std::string(STR)); }
    std::uint16_t WRITEMSG() override {
        rec_.calls.push_back("WRITEMSG");
        // Only a zero status counts as written; with a nonzero write_status the call is still
        // recorded as a WRITEMSG line.
        if (rec_.write_status == 0) ++rec_.messages_written;
        return rec_.write_status;
    }
    // Sets EOM on the first call and returns NUL, so a reading loop ends before any text.
    char GETCHAR() override { EOM = true; return '\0'; }
    std::string GETFROM() override { return std::string(); }
    std::string GETTO() override { return std::string(); }
    std::string GETSUBJ() override { return std::string(); }
    std::string GETDATE() override { return std::string(); }
    std::string GETTIME() override { return std::string(); }
    std::int32_t GETREFER() override { return 0; }
    std::int32_t GETSEEALSO() override { return 0; }
    std::int32_t GETMSGNUM() override { return 0; }
    // Both address getters reset the caller's address to a default TMsgAddr.
    void GETORIG(TMsgAddr& ADDR) override { ADDR = TMsgAddr{}; }
    void GETDEST(TMsgAddr& ADDR) override { ADDR = TMsgAddr{}; }
    bool ISLOCAL() override { return false; }
    bool ISCRASH() override { return false; }
    bool ISKILLSENT() override { return false; }
    bool ISSENT() override { return false; }
    bool ISFATTACH() override { return false; }
    bool ISREQRCT() override { return false; }
    bool ISREQAUD() override { return false; }
    bool ISRETRCT() override { return false; }
    bool ISFILEREQ() override { return false; }
    bool ISRCVD() override { return false; }
    bool ISREAD() override { return false; }
    bool ISPRIV() override { return false; }
    bool ISDELETED() override { return false; }
    bool ISECHOED() override { return false; }
    std::int32_t GETMSGLOC() override { return 0; }
    // SETMSGLOC, SEEKFIRST, SETLASTREAD and SETTXTPOS are recorded with their argument, but the
    // matching getters keep returning 0.
    void SETMSGLOC(std::int32_t ML) override { rec_.calls.push_back(std::string("SETMSGLOC ") + std::to_string(static_cast<long long>(ML))); }
    void INITMSGHDR() override { rec_.calls.push_back("INITMSGHDR"); }
    void MSGTXTSTARTUP() override { rec_.calls.push_back("MSGTXTSTARTUP"); }
    void STARTNEWMSG() override { rec_.calls.push_back("STARTNEWMSG"); }
    void SEEKFIRST(std::int32_t MSGNUM) override { rec_.calls.push_back(std::string("SEEKFIRST ") + std::to_string(static_cast<long long>(MSGNUM))); }
    void SEEKNEXT() override { rec_.calls.push_back("SEEKNEXT"); }
    void SEEKPRIOR() override { rec_.calls.push_back("SEEKPRIOR"); }
    // Always false, so a seek loop over the recorder finds no message.
    bool SEEKFOUND() override { return false; }
    std::int32_t GETHIGHMSGNUM() override { return 0; }
    // The mail type is recorded as its numeric value.
    void SETMAILTYPE(TMsgMailType MT) override { rec_.calls.push_back(std::string("SETMAILTYPE ") + std::to_string(static_cast<long long>(MT))); }
    std::uint16_t GETSUBAREA() override { return 0; }
    void REWRITEHDR() override { rec_.calls.push_back("REWRITEHDR"); }
    void DELETEMSG() override { rec_.calls.push_back("DELETEMSG"); }
    std::int32_t NUMBEROFMSGS() override { return 0; }
    std::int32_t GETLASTREAD() override { return 0; }
    void SETLASTREAD(std::int32_t LR) override { rec_.calls.push_back(std::string("SETLASTREAD ") + std::to_string(static_cast<long long>(LR))); }
    std::int32_t GETTXTPOS() override { return 0; }
    void SETTXTPOS(std::int32_t TP) override { rec_.calls.push_back(std::string("SETTXTPOS ") + std::to_string(static_cast<long long>(TP))); }
    // std::exchange hands the test-set notices out once and leaves the list empty, so a second
    // call returns nothing.
    std::vector<std::string> take_notices() override { return std::exchange(rec_.notices, {}); }
    // The kludge text is recorded as passed, so everything after the first space is exactly the
    // caller's argument.
    void DOKLUDGELN(std::string_view STR) override { rec_.calls.push_back("DOKLUDGELN " + std::string(STR)); }

private:
    // Appends a dot and the point number to POINTLESSADDRSTR's text, then @ and the domain only
    // when one is set; point 0 gives a trailing .0.
    static std::string addr_text(const TMsgAddr& a) {
        return POINTLESSADDRSTR(a) + "." + std::to_string(a.POINT) +
               (a.DOMAIN.empty() ? "" : "@" + a.DOMAIN.str());
    }
    TRecording& rec_;
};

}  // namespace quilt::testing
