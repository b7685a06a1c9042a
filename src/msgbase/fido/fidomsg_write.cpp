// Fido stored messages: building a message in its temporary file and
// publishing it under the next free number.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include "msgbase/fido/fidomsg.h"
#include "msgbase/shfile.h"
#include "util/binio.h"
#include "util/dosdate.h"
#include "util/fd.h"
#include "util/fsys.h"
#include "util/generalp.h"

namespace quilt {

using namespace fidomsg;

namespace {

// Characters s[at, at+n) with blanks for what the text lacks.
std::string chars(std::string_view s, std::size_t at, std::size_t n) {
    std::string out(n, ' ');
    for (std::size_t i = 0; i < n && at + i < s.size(); ++i) out[i] = s[at + i];
    return out;
}

// A stamp as the header stores it: the DOS date word in the low 16 bits and
// the time word in the high 16 bits, the other way round from pack_dos_date.
std::uint32_t date_word_first(std::uint32_t stamp) { return (stamp >> 16) | (stamp << 16); }

// The DOS stamp of a date MM-DD-YY and a time HH:MM (years 80..99 are
// 1980..1999, 00..79 are 2000..2079); 0 when the date is not in that form,
// midnight when the time is not.
std::uint32_t written_stamp(std::string_view date, std::string_view time) {
    const int yy = parse_two_digits(date, 6), mm = parse_two_digits(date, 0);
    const int dd = parse_two_digits(date, 3);
    if (yy < 0 || mm < 0 || dd < 0) return 0;
    int hh = parse_two_digits(time, 0), mi = parse_two_digits(time, 3);
    if (hh < 0 || mi < 0) hh = mi = 0;
    const int year = yy > 79 ? 1900 + yy : 2000 + yy;
    return pack_dos_date(static_cast<unsigned>(year), static_cast<unsigned>(mm),
                         static_cast<unsigned>(dd), static_cast<unsigned>(hh),
                         static_cast<unsigned>(mi), 0);
}

}  // namespace

void TFidoMsgBase::REMOVETMP() {
    if (FM->MSGFILE.is_open()) (void)FM->MSGFILE.CLOSEFILE();  // its data is thrown away
    (void)DELFILE(FM->TMPNAME.view());  // nothing more to do when it is gone already
    FM->TMPOPEN = false;
}

// Claims the first free bare number of the directory by creating it
// exclusively, so that two writers never share a temporary file, and opens
// it as MSGFILE. The claiming descriptor stays open until MSGFILE holds the
// file: from its creation to its rename the file is always open with the
// lock of a writing open, which tells other runs cleaning up after killed
// ones that it is in use.
namespace {

// True when `path` still names the file open as `fd`.
bool names_file(const std::string& path, int fd) {
    struct stat by_name{};
    struct stat by_fd{};
    return ::stat(path.c_str(), &by_name) == 0 && ::fstat(fd, &by_fd) == 0 &&
           by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

}  // namespace

bool TFidoMsgBase::claim_temp_file() {
    for (int n = 1; n <= 999; ++n) {
        const std::string name = FM->NETMAILPATH.str() + std::to_string(n);
        TIoError err = TIoError::none;
        TFd fd = open_fd(name, O_CREAT | O_EXCL | O_RDWR, 0666, err);
        if (fd) {
            share::TShFile claimed;
            claimed.fd = std::move(fd);
            claimed.name = name;
            FM->TMPNAME = name;
            // On a file system without locks the file is claimed all the same.
            const TIoError locked = share::LOCKFILE(claimed, 0, 1);
            // A starting run removes an unlocked temporary file as left over
            // by a run that ended early; should that have happened between
            // our create and our lock, the name is no longer ours.
            if (ok(locked) && !names_file(name, claimed.fd.get())) continue;
            if ((!ok(locked) && locked != TIoError::no_locking) ||
                !FM->MSGFILE.OPENFILE(FM->TMPNAME.str(), share::k_mode_rw_denynone)) {
                FM->ERROR = k_st_temp_open;
                (void)DELFILE(FM->TMPNAME.view());
                return false;
            }
            return true;
        }
        if (err == TIoError::exists) continue;
        FM->ERROR = k_st_temp_open;
        return false;
    }
    FM->ERROR = k_st_no_tempname;
    return false;
}

void TFidoMsgBase::STARTNEWMSG() {
    if (!FM) return;
    FM->ERROR = 0;
    FM->write_error = TIoError::none;
    FM->TEXTCTR = k_hdr_size;
    FM->DEST.ZONE = FM->DEST.POINT = 0;
    FM->ORIG.ZONE = FM->ORIG.POINT = 0;
    if (FM->TMPOPEN)
        REMOVETMP();
    else
        close_read_msg();
    if (FM->path_too_long) {
        FM->ERROR = k_status_too_long;
        return;
    }
    if (!claim_temp_file()) return;
    FM->TMPOPEN = true;
    const std::array<std::uint8_t, k_hdr_size> zeros{};
    put_bytes(0, zeros.data(), k_hdr_size);
}

void TFidoMsgBase::keep_write_failure() {
    const TIoError err = FM->MSGFILE.error();
    FM->write_error = ok(err) ? TIoError::io : err;
}

bool TFidoMsgBase::put_bytes(std::int32_t offset, const void* data, std::uint16_t len) {
    if (!FM || !FM->TMPOPEN || !ok(FM->write_error)) return false;
    if (FM->MSGFILE.SEEKFILE(offset) && FM->MSGFILE.BLKWRITE(data, len)) return true;
    keep_write_failure();
    return false;
}

void TFidoMsgBase::BUFFERBYTE(std::int32_t offset, std::uint8_t value) { put_bytes(offset, &value, 1); }

void TFidoMsgBase::BUFFERWORD(std::int32_t offset, std::uint16_t value) {
    std::uint8_t b[2];
    binio::put16(b, value);
    put_bytes(offset, b, 2);
}

void TFidoMsgBase::buffer_long(std::int32_t offset, std::uint32_t value) {
    std::uint8_t b[4];
    binio::put32(b, value);
    put_bytes(offset, b, 4);
}

// The text cut to field-1 characters, NUL-padded to the whole field, so a
// shorter value set later leaves no rest of an earlier one behind.
void TFidoMsgBase::BUFFERNULLSTRING(std::int32_t offset, std::size_t field, std::string_view s) {
    std::string b(field, '\0');
    binio::put_az(reinterpret_cast<std::uint8_t*>(b.data()), field, s);
    put_bytes(offset, b.data(), static_cast<std::uint16_t>(field));
}

std::uint8_t TFidoMsgBase::read_byte(std::int32_t offset) {
    if (!FM->TMPOPEN || !ok(FM->write_error)) return 0;
    std::uint8_t b = 0;
    std::uint16_t got = 0;
    if (!FM->MSGFILE.SEEKFILE(offset) || !FM->MSGFILE.BLKREAD(&b, 1, got)) {
        keep_write_failure();
        return 0;
    }
    return got == 1 ? b : 0;
}

void TFidoMsgBase::set_attr(std::uint16_t bit, bool on) {
    if (!FM) return;
    const std::int32_t offset = bit > 0xFF ? k_hdr_attr + 1 : k_hdr_attr;
    const auto mask = static_cast<std::uint8_t>(bit > 0xFF ? bit >> 8 : bit);
    std::uint8_t b = read_byte(offset);
    b = on ? static_cast<std::uint8_t>(b | mask) : static_cast<std::uint8_t>(b & ~mask);
    BUFFERBYTE(offset, b);
}

// Ends the text so far with a CR unless it is empty or already ends in one.
void TFidoMsgBase::LINESTART() {
    if (FM->TEXTCTR > k_hdr_size && read_byte(FM->TEXTCTR - 1) != 13) DOCHAR(13);
}

void TFidoMsgBase::SETDEST(const TMsgAddr& ADDR) {
    if (!FM) return;
    FM->DEST = ADDR;
    BUFFERWORD(k_hdr_destnet, ADDR.NET);
    BUFFERWORD(k_hdr_destnode, ADDR.NODE);
    if (ADDR.POINT != 0 && FM->MAILTYPE == MMTNETMAIL) {
        LINESTART();
        DOSTRINGLN("\x01TOPT " + std::to_string(ADDR.POINT));
    }
}

void TFidoMsgBase::SETORIG(const TMsgAddr& ADDR) {
    if (!FM) return;
    FM->ORIG = ADDR;
    BUFFERWORD(k_hdr_orignet, ADDR.NET);
    BUFFERWORD(k_hdr_orignode, ADDR.NODE);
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

void TFidoMsgBase::SETFROM(std::string_view NAME) { BUFFERNULLSTRING(k_hdr_from, k_name_len + 1, NAME); }
void TFidoMsgBase::SETTO(std::string_view NAME) { BUFFERNULLSTRING(k_hdr_to, k_name_len + 1, NAME); }
void TFidoMsgBase::SETSUBJ(std::string_view STR) { BUFFERNULLSTRING(k_hdr_subj, k_subj_len + 1, STR); }
void TFidoMsgBase::SETCOST(std::uint16_t SCOST) { BUFFERWORD(k_hdr_cost, SCOST); }
void TFidoMsgBase::SETREFER(std::int32_t SREFER) {
    BUFFERWORD(k_hdr_replyto, static_cast<std::uint16_t>(SREFER));
}
void TFidoMsgBase::SETSEEALSO(std::int32_t SALSO) {
    BUFFERWORD(k_hdr_nextreply, static_cast<std::uint16_t>(SALSO));
}

// MM-DD-YY -> "DD Mon YY  " at offsets 144..154.
void TFidoMsgBase::SETDATE(std::string_view SDATE) {
    if (!FM) return;
    FM->QDATE = SDATE;
    const int month = parse_two_digits(SDATE, 0);
    const std::string text = chars(SDATE, 3, 2) + " " +
                             month_abbrev(month < 0 ? 0u : static_cast<unsigned>(month)) + " " +
                             chars(SDATE, 6, 2) + "  ";
    put_bytes(k_hdr_date, text.data(), static_cast<std::uint16_t>(text.size()));
}

// HH:MM -> "HH:MM:00" and a NUL at offsets 155..163.
void TFidoMsgBase::SETTIME(std::string_view STIME) {
    if (!FM) return;
    FM->QTIME = STIME;
    const std::string text = (std::string(STIME) + ":00").substr(0, 8);
    BUFFERNULLSTRING(k_hdr_time, text.size() + 1, text);
}

void TFidoMsgBase::SETLOCAL(bool LS) { set_attr(k_attr_local, LS); }
void TFidoMsgBase::SETRCVD(bool RS) { set_attr(k_attr_rcvd, RS); }
void TFidoMsgBase::SETPRIV(bool PS) { set_attr(k_attr_private, PS); }
void TFidoMsgBase::SETCRASH(bool SS) { set_attr(k_attr_crash, SS); }
void TFidoMsgBase::SETKILLSENT(bool SS) { set_attr(k_attr_killsent, SS); }
void TFidoMsgBase::SETSENT(bool SS) { set_attr(k_attr_sent, SS); }
void TFidoMsgBase::SETFATTACH(bool SS) { set_attr(k_attr_fattach, SS); }
void TFidoMsgBase::SETREQRCT(bool SS) { set_attr(k_attr_reqrcpt, SS); }
void TFidoMsgBase::SETREQAUD(bool SS) { set_attr(k_attr_reqaudit, SS); }
void TFidoMsgBase::SETRETRCT(bool SS) { set_attr(k_attr_isrcpt, SS); }
void TFidoMsgBase::SETFILEREQ(bool SS) { set_attr(k_attr_filereq, SS); }
void TFidoMsgBase::SETHOLD(bool SH) { set_attr(k_attr_hold, SH); }

void TFidoMsgBase::DOCHAR(char CH) {
    if (FM && put_bytes(FM->TEXTCTR, &CH, 1)) ++FM->TEXTCTR;
}

void TFidoMsgBase::DOSTRING(std::string_view STR) {
    for (char c : STR) DOCHAR(c);
}

void TFidoMsgBase::DOSTRINGLN(std::string_view STR) {
    DOSTRING(STR);
    DOCHAR(13);
}

std::uint16_t TFidoMsgBase::WRITEMSG() {
    if (!FM) return k_status_invalid;
    if (!FM->TMPOPEN) return FM->ERROR != 0 ? FM->ERROR : k_st_temp_open;
    const std::uint16_t status = publish();
    if (status != 0) REMOVETMP();
    return status;
}

std::int32_t TFidoMsgBase::next_number() {
    const std::int32_t high = GETHIGHMSGNUM();
    return high == 0 ? k_first_msgnum : high + 1;
}

// Finishes the header, commits the temporary file to disk, then renames it
// to the next free number. The rename never replaces a message; when another
// program took the number in the meantime, the directory is scanned again
// and the next free number tried, a bounded number of times. Two writers
// that both start on an empty directory both try 2: the rename lets one of
// them have it, and the other, finding it taken, goes on from it.
std::uint16_t TFidoMsgBase::publish() {
    DOCHAR(0);
    buffer_long(k_hdr_arrived, date_word_first(GETDOSDATE()));
    buffer_long(k_hdr_written, date_word_first(written_stamp(FM->QDATE, FM->QTIME)));
    if (!ok(FM->write_error)) return io_status(FM->write_error);

    std::int32_t number = next_number();
    if (!fsys::find_nocase(msg_path(number)).empty()) {
        RESCAN();
        number = next_number();
    }
    if (number > k_max_msgnum) return k_st_numbers_exhausted;

    // The data reaches the disk before the name that publishes it. The file
    // stays open with a writing open's lock until it is renamed, so that it
    // is never taken for one that a killed run left.
    share::TShFile held;
    TIoError err = share::SHASSIGN(held, FM->TMPNAME.str());
    if (ok(err)) err = share::SHRESET(held, 1);
    if (!ok(err)) return io_status(err);
    if (!FM->MSGFILE.CLOSEFILE()) {
        keep_write_failure();
        return io_status(FM->write_error);
    }
    err = share::FLUSHFILE(held);
    if (!ok(err)) return io_status(err);

    for (int attempt = 0; attempt < k_publish_attempts && number <= k_max_msgnum; ++attempt) {
        const TIoError renamed =
            io_error_from_errno(fsys::rename_noreplace(FM->TMPNAME.str(), msg_path(number)));
        if (ok(renamed)) {
            FM->TMPOPEN = false;
            mark_present(number, true);
            FM->CURRMSG = number;
            return 0;
        }
        if (renamed != TIoError::exists) return io_status(renamed);
        const std::int32_t taken = number;
        RESCAN();
        mark_present(taken, true);
        number = next_number();
    }
    return number > k_max_msgnum ? k_st_numbers_exhausted : k_st_publish_lost;
}

}  // namespace quilt
