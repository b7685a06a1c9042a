// Fido stored messages: area handling, numbering and the write path.
#include "msgbase/fido/fidomsg.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "msgbase/shfile.h"
#include "util/binio.h"
#include "util/fsys.h"
#include "util/generalp.h"
#include "util/strutil.h"

namespace quilt {

using namespace fidomsg;

namespace {

// The value of the two decimal digits at s[at], or -1 when they are not digits.
int two_digits(std::string_view s, std::size_t at) {
    if (s.size() < at + 2) return -1;
    char a = s[at], b = s[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

// Characters s[at, at+n) with blanks for what the text lacks.
std::string chars(std::string_view s, std::size_t at, std::size_t n) {
    std::string out(n, ' ');
    for (std::size_t i = 0; i < n && at + i < s.size(); ++i) out[i] = s[at + i];
    return out;
}

// The number of a stored message name "<digits>.msg" (any case), else 0.
std::int32_t msg_number_of(std::string_view name) {
    if (name.size() < 5) return 0;
    std::string ext = UPSTR(name.substr(name.size() - 4));
    if (ext != ".MSG") return 0;
    std::string_view stem = name.substr(0, name.find('.'));
    if (stem.empty() || stem.size() > 5) return 0;
    std::int32_t n = 0;
    for (char c : stem) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= MAX_MSGNUM ? n : 0;
}

}  // namespace

TFidoMsgBase::TFidoMsgBase() { INIT(); }

TFidoMsgBase::~TFidoMsgBase() {
    if (!FM) return;
    close_read_msg();
    if (FM->TMPOPEN) REMOVETMP();
}

bool TFidoMsgBase::INIT() {
    if (FM) {
        close_read_msg();
        if (FM->TMPOPEN) REMOVETMP();
    }
    FM.reset(new (std::nothrow) TFidoMsgState);
    return FM != nullptr;
}

std::string TFidoMsgBase::msg_path(std::int32_t n) const {
    return FM->NETMAILPATH.str() + std::to_string(n) + ".msg";
}

void TFidoMsgBase::SETMSGPATH(std::string_view ST) {
    // An empty setting means the current directory, as it did under DOS.
    std::string_view dir = ST.substr(0, 110);
    FM->NETMAILPATH = dir.empty() ? std::string() : ADDDIRSEP(dir);
}

bool TFidoMsgBase::MSGBASEEXISTS() {
    return fsys::is_directory(FM->NETMAILPATH.empty() ? "." : FM->NETMAILPATH.str());
}

std::uint16_t TFidoMsgBase::OPENMSGBASE() {
    RESCAN();
    return MSGBASEEXISTS() ? 0 : ERR_NO_AREA;
}

std::uint16_t TFidoMsgBase::CREATEMSGBASE(std::uint16_t, std::uint16_t) {
    if (FM->NETMAILPATH.empty()) return 0;
    return share::MAKEPATH(FM->NETMAILPATH.str()) ? 0 : 1;
}

void TFidoMsgBase::SETMAILTYPE(TMsgMailType MT) { FM->MAILTYPE = MT; }
void TFidoMsgBase::SETDEFAULTZONE(std::uint16_t DZ) { FM->DEFAULTZONE = DZ; }

// Numbers of the *.msg files of the directory (names of any case; regular
// files only, no hidden ones).
void TFidoMsgBase::RESCAN() {
    FM->MSGPRESENT.fill(0);
    const std::string dir = FM->NETMAILPATH.empty() ? "." : FM->NETMAILPATH.str();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        std::int32_t n = msg_number_of(name);
        if (n == 0) continue;
        struct stat st;
        if (::stat((FM->NETMAILPATH.str() + std::string(name)).c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        mark_present(n, true);
    }
    ::closedir(d);
}

bool TFidoMsgBase::present(std::int32_t n) const {
    if (n < 0 || n > MAX_MSGNUM) return false;
    return (FM->MSGPRESENT[n / 8] & (1u << (n % 8))) != 0;
}

void TFidoMsgBase::mark_present(std::int32_t n, bool on) {
    if (n < 0 || n > MAX_MSGNUM) return;
    auto mask = static_cast<std::uint8_t>(1u << (n % 8));
    if (on)
        FM->MSGPRESENT[n / 8] |= mask;
    else
        FM->MSGPRESENT[n / 8] &= static_cast<std::uint8_t>(~mask);
}

std::int32_t TFidoMsgBase::GETHIGHMSGNUM() {
    for (std::int32_t byte = static_cast<std::int32_t>(FM->MSGPRESENT.size()) - 1; byte >= 0; --byte) {
        std::uint8_t v = FM->MSGPRESENT[byte];
        if (v == 0) continue;
        int bit = 7;
        while (!(v & (1u << bit))) --bit;
        return byte * 8 + bit;
    }
    return 0;
}

// --- building a message -----------------------------------------------------

void TFidoMsgBase::REMOVETMP() {
    FM->MSGFILE.CLOSEFILE();
    ::unlink(FM->TMPNAME.c_str());
    FM->TMPOPEN = false;
}

// Claims the first free bare number of the directory by creating it
// exclusively, so that two writers never share a temporary file.
bool TFidoMsgBase::claim_temp_file() {
    for (int n = 1; n <= 999; ++n) {
        std::string name = FM->NETMAILPATH.str() + std::to_string(n);
        int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            FM->TMPNAME = name;
            return true;
        }
        if (errno == EEXIST || errno == EINTR) continue;
        FM->ERROR = ERR_TEMP_OPEN;
        return false;
    }
    FM->ERROR = ERR_NO_TEMPNAME;
    return false;
}

void TFidoMsgBase::STARTNEWMSG() {
    FM->ERROR = 0;
    FM->TEXTCTR = HDR_SIZE;
    FM->DEST.ZONE = FM->DEST.POINT = 0;
    FM->ORIG.ZONE = FM->ORIG.POINT = 0;
    if (FM->TMPOPEN)
        REMOVETMP();
    else
        close_read_msg();
    if (!claim_temp_file()) return;
    if (FM->MSGFILE.OPENFILE(FM->TMPNAME.str(), share::MODE_RW_DENYNONE)) {
        FM->TMPOPEN = true;
    } else {
        FM->ERROR = ERR_TEMP_OPEN;
        ::unlink(FM->TMPNAME.c_str());
        return;
    }
    const std::array<std::uint8_t, HDR_SIZE> zeros{};
    if (FM->MSGFILE.SEEKFILE(0)) FM->MSGFILE.BLKWRITE(zeros.data(), HDR_SIZE);
}

void TFidoMsgBase::BUFFERBYTE(std::int32_t offset, std::uint8_t value) {
    if (FM->TMPOPEN && FM->MSGFILE.SEEKFILE(offset)) FM->MSGFILE.BLKWRITE(&value, 1);
}

void TFidoMsgBase::BUFFERWORD(std::int32_t offset, std::uint16_t value) {
    std::uint8_t b[2];
    binio::put16(b, value);
    if (FM->TMPOPEN && FM->MSGFILE.SEEKFILE(offset)) FM->MSGFILE.BLKWRITE(b, 2);
}

void TFidoMsgBase::BUFFERLONG(std::int32_t offset, std::uint32_t value) {
    std::uint8_t b[4];
    binio::put32(b, value);
    if (FM->TMPOPEN && FM->MSGFILE.SEEKFILE(offset)) FM->MSGFILE.BLKWRITE(b, 4);
}

// The text cut to field-1 characters, NUL-padded to the whole field, so a
// shorter value set later leaves no rest of an earlier one behind.
void TFidoMsgBase::BUFFERNULLSTRING(std::int32_t offset, std::size_t field, std::string_view s) {
    std::string b(field, '\0');
    binio::put_az(reinterpret_cast<std::uint8_t*>(b.data()), field, s);
    if (FM->TMPOPEN && FM->MSGFILE.SEEKFILE(offset))
        FM->MSGFILE.BLKWRITE(b.data(), static_cast<std::uint16_t>(field));
}

std::uint8_t TFidoMsgBase::read_byte(std::int32_t offset) {
    std::uint8_t b = 0;
    std::uint16_t got = 0;
    if (FM->TMPOPEN && FM->MSGFILE.SEEKFILE(offset)) FM->MSGFILE.BLKREAD(&b, 1, got);
    return got == 1 ? b : 0;
}

void TFidoMsgBase::set_attr(std::uint16_t bit, bool on) {
    const std::int32_t offset = bit > 0xFF ? HDR_ATTR + 1 : HDR_ATTR;
    const auto mask = static_cast<std::uint8_t>(bit > 0xFF ? bit >> 8 : bit);
    std::uint8_t b = read_byte(offset);
    b = on ? static_cast<std::uint8_t>(b | mask) : static_cast<std::uint8_t>(b & ~mask);
    BUFFERBYTE(offset, b);
}

// Ends the text so far with a CR unless it is empty or already ends in one.
void TFidoMsgBase::LINESTART() {
    if (FM->TEXTCTR > HDR_SIZE && read_byte(FM->TEXTCTR - 1) != 13) DOCHAR(13);
}

void TFidoMsgBase::SETDEST(const TMsgAddr& ADDR) {
    FM->DEST = ADDR;
    BUFFERWORD(HDR_DESTNET, ADDR.NET);
    BUFFERWORD(HDR_DESTNODE, ADDR.NODE);
    if (ADDR.POINT != 0 && FM->MAILTYPE == MMTNETMAIL) {
        LINESTART();
        DOSTRINGLN("\x01TOPT " + std::to_string(ADDR.POINT));
    }
}

void TFidoMsgBase::SETORIG(const TMsgAddr& ADDR) {
    FM->ORIG = ADDR;
    BUFFERWORD(HDR_ORIGNET, ADDR.NET);
    BUFFERWORD(HDR_ORIGNODE, ADDR.NODE);
    if (FM->MAILTYPE != MMTNETMAIL) return;
    if (ADDR.POINT != 0) {
        LINESTART();
        DOSTRINGLN("\x01" "FMPT " + std::to_string(ADDR.POINT));
    }
    if (FM->DEST.ZONE != 0) {
        LINESTART();
        DOSTRINGLN("\x01INTL " + POINTLESSADDRSTR(FM->DEST) + " " + POINTLESSADDRSTR(FM->ORIG));
    }
}

void TFidoMsgBase::SETFROM(std::string_view NAME) { BUFFERNULLSTRING(HDR_FROM, NAME_LEN + 1, NAME); }
void TFidoMsgBase::SETTO(std::string_view NAME) { BUFFERNULLSTRING(HDR_TO, NAME_LEN + 1, NAME); }
void TFidoMsgBase::SETSUBJ(std::string_view STR) { BUFFERNULLSTRING(HDR_SUBJ, SUBJ_LEN + 1, STR); }
void TFidoMsgBase::SETCOST(std::uint16_t SCOST) { BUFFERWORD(HDR_COST, SCOST); }
void TFidoMsgBase::SETREFER(std::int32_t SREFER) {
    BUFFERWORD(HDR_REPLYTO, static_cast<std::uint16_t>(SREFER));
}
void TFidoMsgBase::SETSEEALSO(std::int32_t SALSO) {
    BUFFERWORD(HDR_NEXTREPLY, static_cast<std::uint16_t>(SALSO));
}

// MM-DD-YY -> "DD Mon YY  " at offsets 144..154.
void TFidoMsgBase::SETDATE(std::string_view SDATE) {
    FM->QDATE = SDATE;
    const int month = two_digits(SDATE, 0);
    std::string text = chars(SDATE, 3, 2) + " " + MONTHSTR(month < 0 ? 0 : month) + " " +
                       chars(SDATE, 6, 2) + "  ";
    if (FM->TMPOPEN && FM->MSGFILE.SEEKFILE(HDR_DATE))
        FM->MSGFILE.BLKWRITE(text.data(), static_cast<std::uint16_t>(text.size()));
}

// HH:MM -> "HH:MM:00" and a NUL at offsets 155..163.
void TFidoMsgBase::SETTIME(std::string_view STIME) {
    FM->QTIME = STIME;
    std::string text = (std::string(STIME) + ":00").substr(0, 8);
    BUFFERNULLSTRING(HDR_TIME, text.size() + 1, text);
}

void TFidoMsgBase::SETLOCAL(bool LS) { set_attr(ATTR_LOCAL, LS); }
void TFidoMsgBase::SETRCVD(bool RS) { set_attr(ATTR_RCVD, RS); }
void TFidoMsgBase::SETPRIV(bool PS) { set_attr(ATTR_PRIVATE, PS); }
void TFidoMsgBase::SETCRASH(bool SS) { set_attr(ATTR_CRASH, SS); }
void TFidoMsgBase::SETKILLSENT(bool SS) { set_attr(ATTR_KILLSENT, SS); }
void TFidoMsgBase::SETSENT(bool SS) { set_attr(ATTR_SENT, SS); }
void TFidoMsgBase::SETFATTACH(bool SS) { set_attr(ATTR_FATTACH, SS); }
void TFidoMsgBase::SETREQRCT(bool SS) { set_attr(ATTR_REQRCPT, SS); }
void TFidoMsgBase::SETREQAUD(bool SS) { set_attr(ATTR_REQAUDIT, SS); }
void TFidoMsgBase::SETRETRCT(bool SS) { set_attr(ATTR_ISRCPT, SS); }
void TFidoMsgBase::SETFILEREQ(bool SS) { set_attr(ATTR_FILEREQ, SS); }
void TFidoMsgBase::SETHOLD(bool SH) { set_attr(ATTR_HOLD, SH); }

void TFidoMsgBase::DOCHAR(char CH) {
    if (!FM->TMPOPEN || !FM->MSGFILE.SEEKFILE(FM->TEXTCTR)) return;
    if (FM->MSGFILE.BLKWRITE(&CH, 1)) ++FM->TEXTCTR;
}

void TFidoMsgBase::DOSTRING(std::string_view STR) {
    for (char c : STR) DOCHAR(c);
}

void TFidoMsgBase::DOSTRINGLN(std::string_view STR) {
    DOSTRING(STR);
    DOCHAR(13);
}

// Finishes the header, then publishes the temporary file under the next free
// number. The rename never replaces a message; when another program took the
// number in the meantime, the directory is scanned again and the next free
// number tried, a bounded number of times.
std::uint16_t TFidoMsgBase::WRITEMSG() {
    if (!FM->TMPOPEN) return FM->ERROR != 0 ? FM->ERROR : ERR_TEMP_OPEN;
    DOCHAR(0);
    BUFFERLONG(HDR_ARRIVED, share::GETDOSDATE());

    const int yy = two_digits(FM->QDATE, 6), mm = two_digits(FM->QDATE, 0);
    const int dd = two_digits(FM->QDATE, 3);
    const int hh = two_digits(FM->QTIME, 0), mi = two_digits(FM->QTIME, 3);
    std::uint32_t written = 0;
    if (yy >= 0 && mm >= 0 && dd >= 0) {
        written = share::pack_dos_date(static_cast<std::uint16_t>(yy > 79 ? 1900 + yy : 2000 + yy),
                                       static_cast<std::uint16_t>(mm), static_cast<std::uint16_t>(dd),
                                       0, 0, 0);
        if (hh >= 0 && mi >= 0) written |= share::pack_dos_date(1980, 0, 0, hh, mi, 0) & 0xFFFFu;
    }
    BUFFERLONG(HDR_WRITTEN, written);

    std::int32_t number = GETHIGHMSGNUM() + 1;
    if (!fsys::find_nocase(msg_path(number)).empty()) {
        RESCAN();
        number = GETHIGHMSGNUM() + 1;
    }

    if (!FM->MSGFILE.CLOSEFILE()) {
        std::uint16_t code = share::FILEERROR != 0 ? share::FILEERROR : ERR_TEMP_OPEN;
        REMOVETMP();
        return code;
    }
    // The data reaches the disk before the name that publishes it.
    if (int fd = ::open(FM->TMPNAME.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    FM->TMPOPEN = false;

    int rc = EEXIST;
    for (int attempt = 0; attempt < PUBLISH_ATTEMPTS; ++attempt) {
        if (number > MAX_MSGNUM) {
            rc = ERR_NUMBERS_EXHAUSTED;
            break;
        }
        rc = fsys::rename_noreplace(FM->TMPNAME.str(), msg_path(number));
        if (rc != EEXIST) break;
        const std::int32_t taken = number;
        RESCAN();
        mark_present(taken, true);
        number = GETHIGHMSGNUM() + 1;
    }
    if (rc != 0) return static_cast<std::uint16_t>(rc);
    mark_present(number, true);
    FM->CURRMSG = number;
    return 0;
}

}  // namespace quilt
