#include "app/netmail.h"

#include <cstdlib>

#include "app/quilt.h"
#include "msgbase/ezycom/ezycom.h"
#include "msgbase/fido/fidomsg.h"
#include "msgbase/hudson/hudson.h"
#include "msgbase/squish/squish.h"
#include "util/dosdate.h"
#include "util/fsys.h"
#include "util/generalp.h"

namespace quilt {

namespace {

TMsgBaseMaker msgbase_maker;

std::unique_ptr<TMsgBase> make_base(char kind) {
    if (msgbase_maker) return msgbase_maker(kind);
    switch (kind) {
        case 'H': return std::make_unique<THudsonMsgBase>();
        case 'S': return std::make_unique<TSquishMsgBase>();
        case 'F': return std::make_unique<TFidoMsgBase>();
        case 'E': return std::make_unique<TEzyMsgBase>();
        default: return nullptr;
    }
}

// The detail line that names the status of a failed operation of the area,
// and a clear line for a path the area refuses as too long.
void log_status(std::uint16_t status) {
    if (status == MSGST_TOO_LONG) {
        log_line(1, "Netmail area path too long: \"" + std::string(CFG->NETMAIL.view().substr(1)) + "\"");
    }
    log_line(5, "message base status " + std::to_string(status));
}

// zone:net/node, the form of the INTL line.
std::string intl_form(const TNetAddr& a) {
    return INTTOSTR(a.ZONE) + ":" + INTTOSTR(a.NET) + "/" + INTTOSTR(a.NODE);
}

std::string msgid_path() {
    const char* env = std::getenv("MSGID");
    std::string dir = (env && *env) ? std::string(env) : CFG->MASTERDIR.str();
    return ADDDIRSEP(dir) + "msgid.dat";
}

// The stored serial: an unsigned decimal number, blanks around it allowed.
std::uint32_t read_serial(const std::string& path) {
    std::string text;
    if (!fsys::read_file(path, text)) return 1;
    auto end = text.find_first_of("\r\n");
    std::string_view line(text.data(), end == std::string::npos ? text.size() : end);
    if (line.size() > 255) line = line.substr(0, 255);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) return 1;
    std::uint64_t value = 0;
    for (char c : line) {
        if (c < '0' || c > '9') return 1;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 0xFFFFFFFFull) return 1;
    }
    return value == 0 ? 1 : static_cast<std::uint32_t>(value);
}

}  // namespace

void set_msgbase_maker(TMsgBaseMaker maker) { msgbase_maker = std::move(maker); }

bool OPENNM() {
    const char kind = CFG->NETMAIL.empty() ? '\0' : UPSTR(CFG->NETMAIL.view().substr(0, 1))[0];
    NM = make_base(kind);
    if (!NM) {
        log_line(1, "Invalid type for netmail area!");
        return false;
    }
    if (!NM->INIT()) {
        NM.reset();
        log_line(1, "Couldn't open netmail area!");
        return false;
    }
    NM->SETMSGPATH(CFG->NETMAIL.view().substr(1));
    if (const std::uint16_t status = NM->OPENMSGBASE(); status != 0) {
        log_line(1, "Couldn't open netmail area!");
        log_status(status);
        NM.reset();
        return false;
    }
    if (kind == 'F') NM->SETDEFAULTZONE(0);
    NM->SETMAILTYPE(MMTNETMAIL);
    return true;
}

void CLOSENM() {
    if (!NM) return;
    if (const std::uint16_t status = NM->CLOSEMSGBASE(); status != 0) {
        log_line(1, "Couldn't close netmail area!");
        log_status(status);
    }
    NM.reset();
}

std::string GETMSGID() {
    const std::string path = msgid_path();
    const std::uint32_t serial = read_serial(path);
    std::string id =
        WORDTOHEX(static_cast<std::uint16_t>(serial >> 16)) + WORDTOHEX(static_cast<std::uint16_t>(serial));
    // Replaced atomically, so that a crash can never leave a file that
    // restarts the serials and repeats earlier identifiers.
    fsys::write_file_atomic(path, std::to_string(static_cast<std::uint32_t>(serial + 1)) + "\r\n");
    return id;
}

void TNETADDR2MSGADDR(const TNetAddr& from, TMsgAddr& to) {
    to.ZONE = from.ZONE;
    to.NET = from.NET;
    to.NODE = from.NODE;
    to.POINT = from.POINT;
    to.DOMAIN = from.DOMAIN;
}

void SETDT(TMsgBase& MB) {
    TDateTimeRec dt = current_moment();
    unsigned year = dt.YEAR > 100 ? dt.YEAR % 100 : dt.YEAR;
    MB.SETDATE(two_digits(dt.MONTH) + "-" + two_digits(dt.DAY) + "-" + two_digits(year));
    MB.SETTIME(two_digits(dt.HOUR) + ":" + two_digits(dt.MIN));
}

void start_frame(const TNetAddr& dest, std::string_view subject, std::uint8_t flags,
                 bool fattach) {
    const TNetAddr& own = CFG->OWNADDR;
    TMsgAddr orig_addr, dest_addr;
    TNETADDR2MSGADDR(own, orig_addr);
    TNETADDR2MSGADDR(dest, dest_addr);

    NM->STARTNEWMSG();
    NM->SETFROM(banner());
    NM->SETORIG(orig_addr);
    NM->SETTO("Coordinator");
    NM->SETDEST(dest_addr);
    NM->SETSUBJ(subject);
    NM->SETLOCAL(true);
    if (fattach) NM->SETFATTACH(true);
    NM->SETCRASH((flags & FLAG_CRASH) != 0);
    NM->SETKILLSENT((flags & FLAG_KILLSENT) != 0);
    SETDT(*NM);

    const std::string soh(1, '\x01');
    // Control lines go through DOKLUDGELN, so that a base with a control
    // area of its own (Squish) keeps them out of the text.
    if (own.POINT != 0) NM->DOKLUDGELN(soh + "FMPT " + INTTOSTR(own.POINT));
    if (dest.POINT != 0) NM->DOKLUDGELN(soh + "TOPT " + INTTOSTR(dest.POINT));
    if (dest.ZONE != own.ZONE || (flags & FLAG_INTL) != 0) {
        NM->DOKLUDGELN(soh + "INTL " + intl_form(dest) + " " + intl_form(own));
    }
    NM->DOKLUDGELN(soh + "MSGID: " + ADDR2STR(own) + " " + GETMSGID());
    NM->DOKLUDGELN(soh + "PID: " + banner());
}

void finish_frame() {
    if (const std::uint16_t status = NM->WRITEMSG(); status != 0) {
        log_line(1, "Couldn't write to netmail area!");
        log_status(status);
    }
    CLOSENM();
}

}  // namespace quilt
