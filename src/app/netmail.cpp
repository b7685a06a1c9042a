#include "app/netmail.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "app/quilt.h"
#include "msgbase/kinds.h"
#include "msgbase/shfile.h"
#include "util/dosdate.h"
#include "util/fd.h"
#include "util/fsys.h"
#include "util/generalp.h"

namespace quilt {

namespace {

TMsgBaseMaker msgbase_maker;

std::unique_ptr<TMsgBase> make_base(char kind) {
    if (msgbase_maker) return msgbase_maker(kind);
    return make_msgbase(kind);
}

// The detail line that names the status of a failed operation of the area,
// and a clear line for a path the area refuses as too long.
void log_status(std::uint16_t status) {
    if (status == k_status_too_long) {
        log_line(1, "Netmail area path too long: \"" + std::string(CFG->NETMAIL.view().substr(1)) + "\"");
    }
    log_line(5, "message base status " + std::to_string(status));
}

// What the area noticed on the way, at level 1.
void log_notices() {
    if (!NM) return;
    for (const std::string& line : NM->take_notices()) log_line(1, line);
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

// msgid.dat holds the serial of the next message identifier. A run reserves
// a block of serials under an fcntl lock on the file: the file is raised to
// the end of the block and flushed to disk before the first serial of the
// block is used, so that after a kill, a crash or a power cut it never holds
// a value at or below a serial already used. Each message locks and reads the
// file again, and goes on in its block while the file holds at least the
// block's end (a run that reserved after this one only raised it further).
// When the program ends, the serials it did not use are given back if no
// other run has reserved since; that write is not flushed, since losing it
// only leaves a gap. So a run flushes the file once, and runs that do not
// overlap still number their messages consecutively.
//
// When the file cannot be opened, locked, read or written, or is no regular
// file (a FIFO, a device), a level-1 line says so and the serial comes from
// the block still held, else from the clock (seconds since 1970, as the
// message identifier standard allows); either way it is above every serial
// this process handed out before. The next reservation starts above every
// serial taken from the clock.

// Serials reserved at once: more than a run writes (a receipt for each of
// at most 100 parts, and the submission).
constexpr std::uint64_t k_msgid_block = 128;
// Bytes read of msgid.dat: its first line of at most 255 characters and the
// line end. Nothing past them is ever read.
constexpr std::size_t k_msgid_read = 257;
// Serials are 32 bits; 2^32 is stored as 0.
constexpr std::uint64_t k_serial_span = 0x100000000ull;

struct TSerialBlock {
    std::string path;        // the msgid.dat the block was reserved in
    std::uint64_t next = 0;  // the next serial to hand out
    std::uint64_t end = 0;   // one past the block: the value the reservation stored
    bool held() const { return next < end; }
};

TSerialBlock serial_block;
// The last serial this process handed out, and the last taken from the clock.
std::uint32_t last_serial = 0;
std::uint32_t last_clock_serial = 0;

// The number on the first line of msgid.dat's text, blanks around it allowed;
// none when the line is empty, not an unsigned decimal number, or above 32
// bits.
std::optional<std::uint32_t> parse_serial(std::string_view text) {
    std::string_view line = text.substr(0, text.find_first_of("\r\n"));
    if (line.size() > 255) line = line.substr(0, 255);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : line) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value >= k_serial_span) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// A stored value as a block end: 0 is what the file holds after the wrap.
std::uint64_t as_block_end(std::uint32_t stored) { return stored == 0 ? k_serial_span : stored; }

void log_msgid_failure(const std::string& path, const char* step, TIoError err) {
    if (err == TIoError::invalid && std::string_view(step) == "open") {
        log_line(1, quoted(path) + " is not a regular file; MSGID serial not taken from it");
        return;
    }
    log_line(1, std::string("Could not ") + step + " " + quoted(path) + " (" + io_error_text(err) +
                    "); MSGID serial not taken from it");
}

// Opens msgid.dat for reading and writing without waiting on a FIFO
// (creating it when `created` is asked for: then it tells whether this call
// created the file) and locks it. False with `err` and the failed `step`
// ("open", "lock"); anything but a regular file is refused as `invalid`
// before a byte of it is read.
bool open_locked(const std::string& path, bool* created, share::TShFile& f, share::TRangeLock& lock,
                 TIoError& err, const char*& step) {
    step = "open";
    f.name = path;
    f.MODE = share::k_mode_rw_denynone;
    f.fd = open_fd(path, O_RDWR | O_NONBLOCK, 0, err);
    if (!f.fd && err == TIoError::not_found && created != nullptr) {
        f.fd = open_fd(path, O_RDWR | O_NONBLOCK | O_CREAT | O_EXCL, 0666, err);
        *created = f.fd.valid();
        // Another run created it first.
        if (!f.fd && err == TIoError::exists) f.fd = open_fd(path, O_RDWR | O_NONBLOCK, 0, err);
    }
    if (!f.fd) return false;
    struct stat st {};
    if (::fstat(f.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        err = TIoError::invalid;
        return false;
    }
    step = "lock";
    err = lock.acquire(f, 0, 1);
    return ok(err);
}

// Reads the stored serial of the open file; none in `err` when the file
// could be read, whatever it holds.
std::optional<std::uint32_t> read_stored(share::TShFile& f, TIoError& err) {
    char buf[k_msgid_read];
    std::size_t got = 0;
    err = share::read_at(f, buf, sizeof buf, 0, got);
    if (!ok(err)) return std::nullopt;
    return parse_serial(std::string_view(buf, got));
}

// Stores `serial` (modulo 2^32) as the file's one line, flushed to disk when
// `durable`.
TIoError write_stored(share::TShFile& f, std::uint64_t serial, bool durable) {
    const std::string text = std::to_string(static_cast<std::uint32_t>(serial)) + "\r\n";
    TIoError err = share::write_at(f, text.data(), text.size(), 0);
    if (ok(err)) err = share::set_size(f, static_cast<std::int64_t>(text.size()));
    if (ok(err) && durable) err = share::FLUSHFILE(f);
    return err;
}

// Commits the entry of a new msgid.dat in its directory to disk, so that a
// crash cannot take the file, and with it the reserved block, away.
TIoError sync_directory_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    TIoError err = TIoError::none;
    TFd fd = open_fd(dir, O_RDONLY | O_DIRECTORY, 0, err);
    if (!fd) return err;
    err = sync_fd(fd.get());
    const TIoError closed = fd.close();
    return ok(err) ? closed : err;
}

std::uint32_t hand_out(std::uint64_t serial) {
    last_serial = static_cast<std::uint32_t>(serial);
    return last_serial;
}

std::uint32_t clock_serial() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// The serial when msgid.dat cannot be used: the next of the block still
// held, else the clock's, above the last serial handed out and not below
// `stored`, the value read from the file (0 when none).
std::uint32_t fallback_serial(std::uint32_t stored) {
    if (serial_block.held()) return hand_out(serial_block.next++);
    std::uint64_t serial = std::max<std::uint64_t>({clock_serial(), std::uint64_t{last_serial} + 1, stored});
    if (serial >= k_serial_span) serial = 1;
    last_clock_serial = hand_out(serial);
    return last_clock_serial;
}

// Gives the serials of the block not used back to msgid.dat when no other run
// has reserved since (the file still holds the block's end). Not flushed:
// when the write is lost the file keeps the end, which only leaves a gap. A
// file that cannot be opened, read or written keeps the end alike.
TIoError return_unused_serials() {
    if (!serial_block.held()) return TIoError::none;
    const TSerialBlock block = serial_block;
    serial_block.next = serial_block.end = 0;
    share::TShFile f;
    share::TRangeLock lock;
    TIoError err = TIoError::none;
    const char* step = nullptr;
    if (!open_locked(block.path, nullptr, f, lock, err, step)) return err;
    const auto stored = read_stored(f, err);
    if (!ok(err) || !stored || as_block_end(*stored) != block.end) return err;
    return write_stored(f, block.next, false);
}

// Hands the unused serials back when the program ends. A failure needs no
// word: the file then keeps the block's end, which is safe.
struct TSerialReturn {
    TSerialReturn() = default;
    TSerialReturn(const TSerialReturn&) = delete;
    TSerialReturn& operator=(const TSerialReturn&) = delete;
    ~TSerialReturn() { (void)return_unused_serials(); }
};
TSerialReturn serial_return;

// The next serial for msgid.dat at `path`: from the block held while the file
// shows no one went below its end, else from a new block reserved and
// flushed to disk.
std::uint32_t next_serial(const std::string& path) {
    if (serial_block.path != path) {
        (void)return_unused_serials();
        serial_block = TSerialBlock{path};
    }
    share::TShFile f;
    share::TRangeLock lock;
    TIoError err = TIoError::none;
    const char* step = nullptr;
    bool created = false;
    if (!open_locked(path, &created, f, lock, err, step)) {
        log_msgid_failure(path, step, err);
        return fallback_serial(0);
    }
    const auto stored = read_stored(f, err);
    if (!ok(err)) {
        log_msgid_failure(path, "read", err);
        return fallback_serial(0);
    }
    if (serial_block.held() && stored && as_block_end(*stored) >= serial_block.end) {
        return hand_out(serial_block.next++);
    }
    // Unreadable contents, 0 included, restart at 1.
    const std::uint32_t value = (stored && *stored != 0) ? *stored : 1;
    std::uint64_t base = std::max<std::uint64_t>(value, std::uint64_t{last_clock_serial} + 1);
    if (base >= k_serial_span) base = 1;
    const std::uint64_t end = std::min(base + k_msgid_block, k_serial_span);
    serial_block.next = serial_block.end = 0;
    err = write_stored(f, end, true);
    if (ok(err) && created) err = sync_directory_of(path);
    if (!ok(err)) {
        log_msgid_failure(path, "write", err);
        return fallback_serial(value);
    }
    serial_block.next = base;
    serial_block.end = end;
    return hand_out(serial_block.next++);
}

}  // namespace

void set_msgbase_maker(TMsgBaseMaker maker) { msgbase_maker = std::move(maker); }

bool OPENNM() {
    const char kind = CFG->NETMAIL.empty() ? '\0' : UPSTR(CFG->NETMAIL.view().substr(0, 1))[0];
    NM = make_base(kind);
    if (!NM) {
        log_undone("Invalid type for netmail area!");
        return false;
    }
    if (!NM->INIT()) {
        NM.reset();
        log_undone("Couldn't open netmail area!");
        return false;
    }
    NM->SETMSGPATH(CFG->NETMAIL.view().substr(1));
    const std::uint16_t opened = NM->OPENMSGBASE();
    log_notices();
    if (const std::uint16_t status = opened; status != 0) {
        log_undone("Couldn't open netmail area!");
        log_status(status);
        NM.reset();
        return false;
    }
    if (kind == 'F') NM->SETDEFAULTZONE(0);
    NM->SETMAILTYPE(MMTNETMAIL);
    return true;
}

void RECOVERNM() {
    const char kind = CFG->NETMAIL.empty() ? '\0' : UPSTR(CFG->NETMAIL.view().substr(0, 1))[0];
    std::unique_ptr<TMsgBase> base = make_base(kind);
    if (!base || !base->INIT()) return;
    base->SETMSGPATH(CFG->NETMAIL.view().substr(1));
    const std::uint16_t status = base->RECOVERMSGBASE();
    for (const std::string& line : base->take_notices()) log_line(1, line);
    if (status != 0) {
        log_line(1, "Could not check the netmail area for an interrupted message");
        log_status(status);
    }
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
    const std::uint32_t serial = next_serial(msgid_path());
    return WORDTOHEX(static_cast<std::uint16_t>(serial >> 16)) + WORDTOHEX(static_cast<std::uint16_t>(serial));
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
    NM->SETCRASH((flags & k_flag_crash) != 0);
    NM->SETKILLSENT((flags & k_flag_killsent) != 0);
    if ((flags & k_flag_hold) != 0) NM->SETHOLD(true);
    if ((flags & k_flag_direct) != 0) NM->SETDIRECT(true);
    if ((flags & k_flag_immediate) != 0) NM->SETIMMEDIATE(true);
    SETDT(*NM);

    const std::string soh(1, '\x01');
    // Control lines go through DOKLUDGELN, so that a base with a control
    // area of its own (Squish) keeps them out of the text.
    if (own.POINT != 0) NM->DOKLUDGELN(soh + "FMPT " + INTTOSTR(own.POINT));
    if (dest.POINT != 0) NM->DOKLUDGELN(soh + "TOPT " + INTTOSTR(dest.POINT));
    if (dest.ZONE != own.ZONE || (flags & k_flag_intl) != 0) {
        NM->DOKLUDGELN(soh + "INTL " + intl_form(dest) + " " + intl_form(own));
    }
    NM->DOKLUDGELN(soh + "MSGID: " + ADDR2STR(own) + " " + GETMSGID());
    NM->DOKLUDGELN(soh + "PID: " + banner());
}

bool finish_frame() {
    const std::uint16_t written = NM->WRITEMSG();
    log_notices();
    if (const std::uint16_t status = written; status != 0) {
        log_undone("Couldn't write to netmail area!");
        log_status(status);
    }
    CLOSENM();
    return written == 0;
}

}  // namespace quilt
