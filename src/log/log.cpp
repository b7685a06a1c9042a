// The log writer: a table of 255 slots, each an open log file with its line
// style and levels. Lines are assembled whole and appended with one write, so
// that other processes appending to the same file do not split them.
#include "log/log.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <memory>
#include <string>

#include "util/dosdate.h"
#include "util/fd.h"
#include "util/generalp.h"
#include "util/text.h"

namespace quilt {

namespace {

struct TLogRec {
    TFd DATEI;         // the log file, open for appending
    bool TO_STDERR = false;  // no file: the lines it would get go to standard error
    std::string NAME;  // the path exactly as given: a path is never cut
    std::uint8_t LOGTYPE = 1;
    Text<8> PROGID;
    Text<80> BANNER;
    std::uint8_t CURLEVEL = 2;
    std::uint8_t LOGLEVEL = 5;
    std::uint8_t SCRLEVEL = 0;
};

constexpr std::size_t slot_count = 255;
// LOGFILES[0] is slot 1.
std::array<std::unique_ptr<TLogRec>, slot_count> LOGFILES;

// Level marks, levels 1 to 5. A level outside 1..5 shows a blank.
constexpr std::array<char, 5> BINKCHARS = {'!', '+', ':', '#', ' '};
constexpr std::array<char, 5> FDCHARS = {' ', ' ', ' ', ' ', ' '};
constexpr std::array<const char*, 7> DAYNAMES = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

TLogRec* slot(std::uint16_t handle) {
    if (handle < 1 || handle > slot_count) return nullptr;
    return LOGFILES[handle - 1].get();
}

char mark(const std::array<char, 5>& marks, std::uint8_t level) {
    return (level >= 1 && level <= 5) ? marks[level - 1] : ' ';
}

// Two digits for values below 100, all digits above (a year).
std::string WORD2STR(std::uint16_t w) { return w < 100 ? two_digits(w) : std::to_string(w); }

const char* month_name(std::uint16_t m) { return month_abbrev(m); }

std::string DATE2BINKSTR(const TDateTimeRec& dt) {
    return WORD2STR(dt.DAY) + " " + month_name(dt.MONTH);
}

std::string TIME2STR(const TDateTimeRec& dt) {
    return WORD2STR(dt.HOUR) + ":" + WORD2STR(dt.MIN) + ":" + WORD2STR(dt.SEC);
}

std::string DATE2FDSTR(const TDateTimeRec& dt) {
    return std::string(DAYNAMES[dt.DAYOFWEEK % 7]) + " " + WORD2STR(dt.DAY) + " " +
           month_name(dt.MONTH) + " " + std::to_string(dt.YEAR);
}

std::string DATE2DBRIDGESTR(const TDateTimeRec& dt) {
    std::string year = WORD2STR(dt.YEAR % 100);
    return WORD2STR(dt.MONTH) + "/" + WORD2STR(dt.DAY) + "/" + year;
}

// Appends one line with LF in one write. A log that cannot be written
// has nowhere to report it: the console has the line already.
void append_line(int fd, const std::string& text) {
    const std::string line = text + "\n";
    (void)write_all(fd, line.data(), line.size());
}

void console_line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void error_line(const std::string& text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Opens the log file for appending. Only a regular file is taken: a FIFO
// or a device would block the run or swallow its lines. O_NONBLOCK keeps the
// open itself from waiting on a FIFO.
TFd open_log_file(const std::string& name, TIoError& err) {
    struct stat st {};
    TFd fd = open_fd(name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0644, err);
    if (!fd) {
        // A FIFO without a reader does not even open for writing.
        if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) err = TIoError::invalid;
        return fd;
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        err = TIoError::invalid;
        return TFd();
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags != -1) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::uint8_t open_slot(std::unique_ptr<TLogRec> rec, std::uint8_t LOGTYPE, std::string_view PROGID,
                       std::string_view BANNER);

}  // namespace

std::uint8_t OPENLOG(std::uint8_t LOGTYPE, std::string_view LOGNAME, std::string_view PROGID,
                     std::string_view BANNER) {
    auto rec = std::make_unique<TLogRec>();
    rec->NAME = LOGNAME;
    TIoError err = TIoError::none;
    rec->DATEI = open_log_file(rec->NAME, err);
    if (!rec->DATEI) {
        error_line("Cannot open log file \"" + rec->NAME + "\": " +
                   (err == TIoError::invalid ? std::string("not a regular file") : io_error_text(err)));
        return 0;
    }
    return open_slot(std::move(rec), LOGTYPE, PROGID, BANNER);
}

std::uint8_t OPENLOG_STDERR(std::uint8_t LOGTYPE, std::string_view PROGID, std::string_view BANNER) {
    auto rec = std::make_unique<TLogRec>();
    rec->NAME = "standard error";
    rec->TO_STDERR = true;
    return open_slot(std::move(rec), LOGTYPE, PROGID, BANNER);
}

bool LOGTOSTDERR(std::uint16_t HANDLE) {
    const TLogRec* log = slot(HANDLE);
    return log != nullptr && log->TO_STDERR;
}

namespace {

std::uint8_t open_slot(std::unique_ptr<TLogRec> rec, std::uint8_t LOGTYPE, std::string_view PROGID,
                       std::string_view BANNER) {
    std::size_t free_slot = 0;
    while (free_slot < slot_count && LOGFILES[free_slot]) ++free_slot;
    if (free_slot == slot_count) return 0;
    rec->LOGTYPE = LOGTYPE;
    rec->PROGID = PROGID;
    rec->BANNER = BANNER;
    rec->LOGLEVEL = 5;
    rec->CURLEVEL = 2;
    rec->SCRLEVEL = 0;
    LOGFILES[free_slot] = std::move(rec);
    const auto handle = static_cast<std::uint8_t>(free_slot + 1);

    TLogRec& log = *LOGFILES[free_slot];
    switch (log.LOGTYPE) {
        case 1:
        case 4:
            LOGWRITELN(handle, "begin, " + log.BANNER.str());
            break;
        case 2: {
            TDateTimeRec dt = current_moment();
            const std::string line = "----------  " + DATE2FDSTR(dt) + ", " + log.BANNER.str();
            if (log.TO_STDERR) {
                error_line(line);
            } else {
                append_line(log.DATEI.get(), line);
            }
            break;
        }
        default:
            break;
    }
    return handle;
}

}  // namespace

void LOGWRITELN(std::uint16_t HANDLE, std::string_view TOWRITE) {
    TLogRec* log = slot(HANDLE);
    if (log == nullptr) return;
    const Text<255> text(TOWRITE);
    const TDateTimeRec dt = current_moment();
    std::string line;
    switch (log->LOGTYPE) {
        case 2:
            line = std::string(1, mark(FDCHARS, log->CURLEVEL)) + " " + TIME2STR(dt) + "  " +
                   text.str();
            break;
        case 3:
            line = DATE2DBRIDGESTR(dt) + " " + TIME2STR(dt).substr(0, 5) + " " + text.str();
            break;
        default:  // styles 1 and 4
            line = std::string(1, mark(BINKCHARS, log->CURLEVEL)) + " " + DATE2BINKSTR(dt) + " " +
                   TIME2STR(dt) + " " + log->PROGID.str() + " " + text.str();
            break;
    }
    const bool to_file = log->CURLEVEL <= log->LOGLEVEL;
    if (log->TO_STDERR) {
        // The line the file would have had goes to standard error, and is
        // not echoed a second time.
        if (to_file) {
            error_line(line);
        } else if (log->CURLEVEL <= log->SCRLEVEL) {
            console_line(line);
        }
        return;
    }
    if (log->CURLEVEL <= log->SCRLEVEL) console_line(line);
    if (to_file) append_line(log->DATEI.get(), line);
}

void LOGSETCURLEVEL(std::uint16_t HANDLE, std::uint8_t NEWLEVEL) {
    if (TLogRec* log = slot(HANDLE)) log->CURLEVEL = NEWLEVEL;
}

void LOGSETLOGLEVEL(std::uint16_t HANDLE, std::uint8_t NEWLEVEL) {
    if (TLogRec* log = slot(HANDLE)) log->LOGLEVEL = NEWLEVEL;
}

void LOGSETSCRLEVEL(std::uint16_t HANDLE, std::uint8_t NEWLEVEL) {
    if (TLogRec* log = slot(HANDLE)) log->SCRLEVEL = NEWLEVEL;
}

void CLOSELOG(std::uint16_t HANDLE) {
    TLogRec* log = slot(HANDLE);
    if (log == nullptr) return;
    log->CURLEVEL = 2;
    if (log->LOGTYPE == 1 || log->LOGTYPE == 4) {
        LOGWRITELN(HANDLE, "end, " + log->BANNER.str() + "\n\n");
    }
    if (!log->TO_STDERR && !ok(log->DATEI.close())) {
        console_line("Kann LogFile " + log->NAME + " nicht schliessen!");
    }
    LOGFILES[HANDLE - 1].reset();
}

}  // namespace quilt
