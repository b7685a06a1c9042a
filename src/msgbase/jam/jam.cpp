// JAM back end: work area, naming, creating and opening a base, the check of
// a base under the lock, the lock itself, and the setters of a new message.
#include <new>

#include "msgbase/jam/jam.h"
#include "util/fsys.h"

namespace quilt {

using namespace jam;

namespace {

// Index records read at a time while the index is checked.
constexpr std::uint32_t k_index_chunk = 4096;

// Offsets are 32-bit; the shared file sizes stop short of 2 GiB, and a base
// that large takes no more messages.
constexpr std::int64_t k_size_cap = 0x7FFFFFFF;

}  // namespace

bool TJamMsgBase::INIT() {
    st_.reset(new (std::nothrow) TJamState);
    return st_ != nullptr;
}

TJamMsgBase::~TJamMsgBase() {
    if (st_) close_files();
}

void TJamMsgBase::SETMSGPATH(std::string_view ST) {
    if (!st_) return;
    std::string stem(ST);
    // The configuration reader ends every location with a separator.
    while (stem.size() > 1 && stem.back() == '/') stem.pop_back();
    if (stem.size() > 4) {
        std::string ext = stem.substr(stem.size() - 4);
        for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (ext == ".jhr") stem.resize(stem.size() - 4);
    }
    st_->stem = stem.empty() || stem == "/" ? std::string() : fsys::absolute_path(stem);
}

std::string TJamMsgBase::file_name(std::string_view ext) const {
    const std::string exact = st_->stem + std::string(ext);
    const std::string found = fsys::find_nocase(exact);
    return found.empty() ? exact : found;
}

// A missing .jhr is published whole (created under a temporary name and
// renamed without replacing), so no other program ever meets a short one
// written by us. A .jhr missing beside a body or index file that holds data
// is a damaged base, which is left alone.
std::uint16_t TJamMsgBase::create_base() {
    const std::string jhr = st_->stem + ".jhr";
    if (!fsys::find_nocase(jhr).empty()) return 0;
    for (const char* ext : {".jdt", ".jdx"}) {
        const std::string other = fsys::find_nocase(st_->stem + ext);
        if (!other.empty() && share::SIZEFILE(other) != 0) return k_st_damaged;
    }
    std::uint8_t raw[k_base_header_size] = {};
    TJamBaseHeader base;
    base.date_created = jam_date_now();
    base.mod_counter = 1;
    encode_base_header(base, raw);
    return io_status(share::create_new_file(jhr, raw, static_cast<std::uint16_t>(k_base_header_size)));
}

// Under the lock: the body and index files, created empty where missing while
// the base holds no message yet, and opened.
std::uint16_t TJamMsgBase::open_data_files() {
    TJamState& s = *st_;
    const std::int32_t jhr_size = share::SHFILESIZE(s.jhr);
    for (const char* ext : {".jdt", ".jdx", ".jlr"}) {
        if (!fsys::find_nocase(s.stem + ext).empty()) continue;
        // The last-read file is created lazily by some programs; a missing
        // body or index file beside message headers means a damaged base.
        if (std::string_view(ext) != ".jlr" && jhr_size != static_cast<std::int32_t>(k_base_header_size))
            return k_st_damaged;
        const std::uint16_t rc = io_status(share::create_new_file(s.stem + ext, nullptr, 0));
        if (rc != 0) return rc;
    }
    for (auto [file, ext] : {std::pair{&s.jdt, ".jdt"}, std::pair{&s.jdx, ".jdx"}}) {
        TIoError err = share::SHASSIGN(*file, file_name(ext));
        file->MODE = share::k_mode_rw_denynone;
        if (ok(err)) err = share::SHRESET(*file, 1);
        if (!ok(err)) return io_status(err);
    }
    return 0;
}

// Reads the base header and the sizes under the lock and checks that the
// base can be followed: signature, a whole base header, whole index records,
// every index record pointing inside the header file, and the newest message
// whole, its header signed and its subfields and body inside their files.
std::uint16_t TJamMsgBase::check_locked(TJamSnapshot& snap) {
    TJamState& s = *st_;
    const std::int64_t h = share::SHFILESIZE(s.jhr);
    const std::int64_t t = share::SHFILESIZE(s.jdt);
    const std::int64_t x = share::SHFILESIZE(s.jdx);
    if (h < 0 || t < 0 || x < 0) return k_status_io;
    if (h >= k_size_cap || t >= k_size_cap || x >= k_size_cap) return k_st_full;
    snap.jhr_size = static_cast<std::uint32_t>(h);
    snap.jdt_size = static_cast<std::uint32_t>(t);
    snap.jdx_size = static_cast<std::uint32_t>(x);
    if (h < static_cast<std::int64_t>(k_base_header_size) || x % k_index_record_size != 0)
        return k_st_damaged;
    std::size_t got = 0;
    TIoError err = share::read_at(s.jhr, snap.raw, k_base_header_size, 0, got);
    if (!ok(err)) return io_status(err);
    if (got != k_base_header_size || !decode_base_header(snap.raw, snap.base)) return k_st_damaged;

    const auto records = static_cast<std::uint32_t>(snap.jdx_size / k_index_record_size);
    std::vector<std::uint8_t> chunk;
    std::uint32_t newest = k_none;  // header offset of the last live record
    for (std::uint32_t first = 0; first < records; first += k_index_chunk) {
        const std::uint32_t n = std::min<std::uint32_t>(k_index_chunk, records - first);
        chunk.resize(n * k_index_record_size);
        err = share::read_at(s.jdx, chunk.data(), chunk.size(),
                             static_cast<std::int64_t>(first) * k_index_record_size, got);
        if (!ok(err)) return io_status(err);
        if (got != chunk.size()) return k_st_damaged;
        for (std::uint32_t i = 0; i < n; ++i) {
            const TJamIndexRecord r = decode_index_record(&chunk[i * k_index_record_size]);
            if (r.hdr_offset == k_none) continue;
            if (r.hdr_offset < k_base_header_size ||
                static_cast<std::int64_t>(r.hdr_offset + k_msg_header_size) > h)
                return k_st_damaged;
            newest = r.hdr_offset;
        }
    }
    if (newest != k_none) {
        std::uint8_t raw[k_msg_header_size];
        err = share::read_at(s.jhr, raw, k_msg_header_size, newest, got);
        if (!ok(err)) return io_status(err);
        TJamMsgHeader mh;
        if (got != k_msg_header_size || !decode_msg_header(raw, mh)) return k_st_damaged;
        if (static_cast<std::int64_t>(newest + k_msg_header_size + mh.subfield_len) > h)
            return k_st_damaged;
        if (mh.txt_len != 0 && static_cast<std::int64_t>(mh.txt_offset) + mh.txt_len > t)
            return k_st_damaged;
    }
    // Message numbers of the interface are signed 32-bit.
    if (static_cast<std::int64_t>(snap.base.base_msg_num) + records > 0x7FFFFFFF) return k_st_full;
    return 0;
}

std::uint16_t TJamMsgBase::take_lock() {
    TJamState& s = *st_;
    if (s.lock.held()) return 0;
    return io_status(s.lock.acquire(s.jhr, 0, 1));
}

// Other programs create the .jhr empty and write its base header under the
// lock afterwards; one that is shorter than a base header under our lock is
// in that gap. The lock is then given back and taken again under the retry
// policy; a .jhr that stays short is a damaged base.
std::uint16_t TJamMsgBase::lock_whole_header() {
    TJamState& s = *st_;
    TIoError lock_err = TIoError::none;
    bool whole = false;
    (void)share::retry_while_busy([&] {
        lock_err = s.lock.acquire(s.jhr, 0, 1);
        if (!ok(lock_err)) return TIoError::none;  // ends the retries: the lock failed
        whole = share::SHFILESIZE(s.jhr) >= static_cast<std::int32_t>(k_base_header_size);
        if (whole) return TIoError::none;
        (void)s.lock.release();
        return TIoError::busy;
    });
    if (!ok(lock_err)) return io_status(lock_err);
    return whole ? 0 : k_st_damaged;
}

std::uint16_t TJamMsgBase::drop_lock() {
    TJamState& s = *st_;
    if (s.explicit_lock) return 0;
    return io_status(s.lock.release());
}

// Closing the .jhr drops the lock with it; the guard is released first so
// that it never unlocks a descriptor that has been reused.
void TJamMsgBase::close_files() {
    TJamState& s = *st_;
    (void)s.lock.release();
    s.explicit_lock = false;
    for (share::TShFile* f : {&s.jhr, &s.jdt, &s.jdx})
        if (f->is_open()) (void)share::SHCLOSE(*f);
    s.opened = false;
}

std::uint16_t TJamMsgBase::OPENMSGBASE() {
    if (!st_) return k_st_not_open;
    TJamState& s = *st_;
    if (s.opened) close_files();
    if (s.stem.empty()) return k_st_no_path;
    const std::string dir = s.stem.substr(0, s.stem.rfind('/') + 1);
    if (!share::MAKEPATH(dir)) return k_status_not_found;
    std::uint16_t rc = create_base();
    if (rc != 0) return rc;

    TIoError err = share::SHASSIGN(s.jhr, file_name(".jhr"));
    s.jhr.MODE = share::k_mode_rw_denynone;
    if (ok(err)) err = share::SHRESET(s.jhr, 1);
    if (!ok(err)) return io_status(err);
    rc = lock_whole_header();
    if (rc == 0) {
        rc = open_data_files();
        TJamSnapshot snap;
        if (rc == 0) rc = check_locked(snap);
        const std::uint16_t unlocked = drop_lock();
        if (rc == 0) rc = unlocked;
    }
    if (rc != 0) {
        close_files();
        return rc;
    }
    s.opened = true;
    s.found = false;
    return 0;
}

std::uint16_t TJamMsgBase::CLOSEMSGBASE() {
    if (!st_ || !st_->opened) return k_st_not_open;
    TJamState& s = *st_;
    std::uint16_t rc = s.explicit_lock ? io_status(s.lock.release()) : 0;
    s.explicit_lock = false;
    for (share::TShFile* f : {&s.jhr, &s.jdt, &s.jdx}) {
        const std::uint16_t closed = io_status(share::SHCLOSE(*f));
        if (rc == 0) rc = closed;
    }
    s.opened = false;
    return rc;
}

std::uint16_t TJamMsgBase::CREATEMSGBASE(std::uint16_t, std::uint16_t) {
    if (!st_) return k_st_not_open;
    TJamState& s = *st_;
    if (s.stem.empty()) return k_st_no_path;
    if (!fsys::find_nocase(s.stem + ".jhr").empty()) return k_status_exists;
    const bool was_open = s.opened;
    std::uint16_t rc = OPENMSGBASE();
    if (rc == 0 && !was_open) rc = CLOSEMSGBASE();
    return rc;
}

bool TJamMsgBase::MSGBASEEXISTS() {
    if (!st_ || st_->stem.empty()) return false;
    for (const char* ext : {".jhr", ".jdt", ".jdx"})
        if (fsys::find_nocase(st_->stem + ext).empty()) return false;
    return true;
}

bool TJamMsgBase::LOCKMSGBASE() {
    if (!st_ || !st_->opened) return false;
    if (take_lock() != 0) return false;
    st_->explicit_lock = true;
    return true;
}

bool TJamMsgBase::UNLOCKMSGBASE() {
    if (!st_ || !st_->explicit_lock) return false;
    st_->explicit_lock = false;
    return drop_lock() == 0;
}

// ---- A new message ---------------------------------------------------------

void TJamMsgBase::STARTNEWMSG() {
    if (!st_) return;
    TJamState& s = *st_;
    s.hdr = TJamMsgHeader{};
    s.from.clear();
    s.to.clear();
    s.subject.clear();
    s.orig = TMsgAddr{};
    s.dest = TMsgAddr{};
    s.date_text.clear();
    s.time_text.clear();
    s.text.clear();
    s.private_cleared = false;
    s.subfields.clear();
    s.txt_pos = 0;
}

void TJamMsgBase::set_attr(std::uint32_t bit, bool on) {
    if (!st_) return;
    if (on)
        st_->hdr.attribute |= bit;
    else
        st_->hdr.attribute &= ~bit;
}

bool TJamMsgBase::has_attr(std::uint32_t bit) const { return st_ && (st_->hdr.attribute & bit) != 0; }

void TJamMsgBase::SETPRIV(bool PS) {
    if (!st_) return;
    set_attr(k_attr_private, PS);
    st_->private_cleared = !PS;
}

void TJamMsgBase::SETDEST(const TMsgAddr& ADDR) {
    if (st_) st_->dest = ADDR;
}
void TJamMsgBase::SETORIG(const TMsgAddr& ADDR) {
    if (st_) st_->orig = ADDR;
}
void TJamMsgBase::SETFROM(std::string_view NAME) {
    if (st_) st_->from = Text<k_name_max>(NAME).str();
}
void TJamMsgBase::SETTO(std::string_view NAME) {
    if (st_) st_->to = Text<k_name_max>(NAME).str();
}
void TJamMsgBase::SETSUBJ(std::string_view STR) {
    if (st_) st_->subject = Text<k_subject_max>(STR).str();
}
void TJamMsgBase::SETCOST(std::uint16_t SCOST) {
    if (st_) st_->hdr.cost = SCOST;
}
void TJamMsgBase::SETREFER(std::int32_t SREFER) {
    if (st_) st_->hdr.reply_to = static_cast<std::uint32_t>(SREFER);
}
void TJamMsgBase::SETSEEALSO(std::int32_t SALSO) {
    if (st_) st_->hdr.reply_1st = static_cast<std::uint32_t>(SALSO);
}
void TJamMsgBase::SETDATE(std::string_view SDATE) {
    if (st_) st_->date_text = std::string(SDATE.substr(0, 8));
}
void TJamMsgBase::SETTIME(std::string_view STIME) {
    if (st_) st_->time_text = std::string(STIME.substr(0, 5));
}
void TJamMsgBase::SETMAILTYPE(TMsgMailType MT) {
    if (st_) st_->mail_type = MT;
}

void TJamMsgBase::DOCHAR(char CH) {
    if (st_) st_->text += CH;
}
void TJamMsgBase::DOSTRING(std::string_view STR) {
    if (st_) st_->text += STR;
}
void TJamMsgBase::DOSTRINGLN(std::string_view STR) {
    if (!st_) return;
    st_->text += STR;
    st_->text += '\r';
}

}  // namespace quilt
