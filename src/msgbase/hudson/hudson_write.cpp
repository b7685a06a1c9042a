// Hudson back end: composing a message (header setters, text blocks) and
// adding it to the base (WRITEMSG).
#include <cstring>

#include "msgbase/hudson/hudson.h"
#include "util/generalp.h"
#include "util/strutil.h"

namespace quilt {

void (*hudson::write_step_hook)(hudson::TWriteStep) = nullptr;

using namespace hudson;

namespace {

void set_bit(std::uint8_t& bits, std::uint8_t bit, bool on) {
    bits = static_cast<std::uint8_t>(on ? (bits | bit) : (bits & ~bit));
}

TIoError first_error(TIoError a, TIoError b) {
    return ok(a) ? b : a;
}

}  // namespace

void THudsonMsgBase::STARTNEWMSG() {
    if (!ready()) return;
    THudsonMsgState& s = *MSGREC;
    s.CURRTXTREC = 1;
    s.CURRTXTPOS = 0;
    s.MSGHDR = THudsonMsgHdr{};
    // A new message waits for export unless the caller says otherwise: it
    // was written here and has been sent nowhere yet.
    s.ECHO = true;
    s.MSGHDR.TIME = "00:00";
    s.MSGHDR.DATE = "00-00-00";
    s.MSGHDR.MSGTO = "* Blank *";
    s.MSGHDR.MSGFROM = "* Blank *";
    s.MSGHDR.SUBJ = "* Blank *";
    s.ORIGPOINT = 0;
    s.DESTPOINT = 0;
    s.CRLAST = true;
}

void THudsonMsgBase::SETFROM(std::string_view NAME) {
    if (ready()) MSGREC->MSGHDR.MSGFROM = NAME;
}
void THudsonMsgBase::SETTO(std::string_view NAME) {
    if (ready()) MSGREC->MSGHDR.MSGTO = NAME;
}
void THudsonMsgBase::SETSUBJ(std::string_view STR) {
    if (ready()) MSGREC->MSGHDR.SUBJ = STR;
}
void THudsonMsgBase::SETCOST(std::uint16_t SCOST) {
    if (ready()) MSGREC->MSGHDR.COST = SCOST;
}
void THudsonMsgBase::SETREFER(std::int32_t SREFER) {
    if (ready()) MSGREC->MSGHDR.REPLYTO = static_cast<std::uint16_t>(SREFER);
}
void THudsonMsgBase::SETSEEALSO(std::int32_t SALSO) {
    if (ready()) MSGREC->MSGHDR.SEEALSO = static_cast<std::uint16_t>(SALSO);
}

// MM-DD-YY; characters 3 and 6 become '-' whatever was there.
void THudsonMsgBase::SETDATE(std::string_view SDATE) {
    if (!ready()) return;
    std::string d = PADLEFT(SDATE, '0', 8);
    d[2] = '-';
    d[5] = '-';
    MSGREC->MSGHDR.DATE = d;
}

// HH:MM; character 3 becomes ':'.
void THudsonMsgBase::SETTIME(std::string_view STIME) {
    if (!ready()) return;
    std::string t = PADLEFT(STIME, '0', 5);
    t[2] = ':';
    MSGREC->MSGHDR.TIME = t;
}

void THudsonMsgBase::SETDEST(const TMsgAddr& ADDR) {
    if (!ready()) return;
    THudsonMsgState& s = *MSGREC;
    s.MSGHDR.DESTZONE = static_cast<std::uint8_t>(ADDR.ZONE);
    s.MSGHDR.DESTNET = static_cast<std::int16_t>(ADDR.NET);
    s.MSGHDR.DESTNODE = static_cast<std::int16_t>(ADDR.NODE);
    s.DESTPOINT = ADDR.POINT;
    if (ADDR.POINT != 0 && s.MT == MMTNETMAIL)
        DOSTRINGLN(std::string(1, '\x01') + "TOPT " + INTTOSTR(ADDR.POINT));
}

void THudsonMsgBase::SETORIG(const TMsgAddr& ADDR) {
    if (!ready()) return;
    THudsonMsgState& s = *MSGREC;
    s.MSGHDR.ORIGZONE = static_cast<std::uint8_t>(ADDR.ZONE);
    s.MSGHDR.ORIGNET = static_cast<std::int16_t>(ADDR.NET);
    s.MSGHDR.ORIGNODE = static_cast<std::int16_t>(ADDR.NODE);
    s.ORIGPOINT = ADDR.POINT;
    if (ADDR.POINT != 0 && s.MT == MMTNETMAIL)
        DOSTRINGLN(std::string(1, '\x01') + "FMPT " + INTTOSTR(ADDR.POINT));
}

void THudsonMsgBase::SETLOCAL(bool LS) {
    if (ready()) set_bit(MSGREC->MSGHDR.MSGATTR, k_msg_local, LS);
}
void THudsonMsgBase::SETRCVD(bool RS) {
    if (ready()) set_bit(MSGREC->MSGHDR.MSGATTR, k_msg_received, RS);
}
void THudsonMsgBase::SETPRIV(bool PS) {
    if (ready()) set_bit(MSGREC->MSGHDR.MSGATTR, k_msg_private, PS);
}
void THudsonMsgBase::SETKILLSENT(bool SS) {
    if (ready()) set_bit(MSGREC->MSGHDR.NETATTR, k_net_killsent, SS);
}
void THudsonMsgBase::SETSENT(bool SS) {
    if (ready()) set_bit(MSGREC->MSGHDR.NETATTR, k_net_sent, SS);
}
void THudsonMsgBase::SETFATTACH(bool SS) {
    if (ready()) set_bit(MSGREC->MSGHDR.NETATTR, k_net_fattach, SS);
}
void THudsonMsgBase::SETCRASH(bool SS) {
    if (ready()) set_bit(MSGREC->MSGHDR.NETATTR, k_net_crash, SS);
}
void THudsonMsgBase::SETREQRCT(bool SS) {
    if (ready()) set_bit(MSGREC->MSGHDR.NETATTR, k_net_reqrct, SS);
}
void THudsonMsgBase::SETREQAUD(bool SS) {
    if (ready()) set_bit(MSGREC->MSGHDR.NETATTR, k_net_reqaud, SS);
}
void THudsonMsgBase::SETRETRCT(bool SS) {
    if (ready()) set_bit(MSGREC->MSGHDR.NETATTR, k_net_retrct, SS);
}
void THudsonMsgBase::SETFILEREQ(bool SS) {
    if (ready()) set_bit(MSGREC->MSGHDR.NETATTR, k_net_filereq, SS);
}
void THudsonMsgBase::SETECHO(bool ES) {
    if (ready()) MSGREC->ECHO = ES;
}
void THudsonMsgBase::SETMAILTYPE(TMsgMailType MT) {
    if (ready()) MSGREC->MT = MT;
}

// Text goes into blocks of 255 characters; block n (1..64) occupies bytes
// (n-1)*256 .. n*256-1 of MSGCHARS, its length byte first.
void THudsonMsgBase::DOCHAR(char CH) {
    if (!ready()) return;
    THudsonMsgState& s = *MSGREC;
    auto& text = *MSGCHARS;
    if (s.CURRTXTREC == k_max_blocks && s.CURRTXTPOS == k_block_chars) return;  // buffer full
    if (s.CURRTXTPOS == k_block_chars) {
        text[(s.CURRTXTREC - 1u) * k_block_size] = static_cast<std::uint8_t>(k_block_chars);
        ++s.CURRTXTREC;
        s.CURRTXTPOS = 0;
    }
    const auto ch = static_cast<std::uint8_t>(CH);
    if (ch == 13)
        s.CRLAST = true;
    else if (ch != 10 && ch != 141)
        s.CRLAST = false;
    ++s.CURRTXTPOS;
    text[(s.CURRTXTREC - 1u) * k_block_size + s.CURRTXTPOS] = ch;
}

void THudsonMsgBase::DOSTRING(std::string_view STR) {
    for (char ch : STR) DOCHAR(ch);
}

void THudsonMsgBase::DOSTRINGLN(std::string_view STR) {
    DOSTRING(STR);
    DOCHAR('\r');
}

// Adds the message under the base lock. Every state a crash can leave
// behind is either invisible to readers or one that the next opener cuts
// back (settle_base), and no header is ever visible before its text:
//  1. the text blocks, appended to msgtxt.bbs: no header points at them yet;
//  2. the header: readers that walk msghdr.bbs find it with its text there;
//  3. the to-index record, then the index record: readers that walk
//     msgidx.bbs find the message only once all its records are there;
//  4. the header's record number in the export list, when it waits for
//     export (a tosser takes the base lock before it reads the list);
//  5. the counters in msginfo.bbs, last: they commit the message. Until
//     they are written, the message's number lies above HIGHMSG, which is
//     how the next opener tells an interrupted addition from a damaged base.
// With HUDSONFLUSHING each step is committed to disk before the next begins.
// A failure takes back what was written in the reverse order, beginning
// with the counters when they were reached, so that a crash while doing so
// leaves a base that is still cut back; a number that reached a file stays
// given, though: HIGHMSG keeps it, so no later message carries it again.
std::uint16_t THudsonMsgBase::WRITEMSG() {
    if (!ready()) return k_status_invalid;
    THudsonMsgState& s = *MSGREC;
    if (!s.OPENED) return k_status_invalid;
    // A write that failed before leaves the base in doubt; add nothing to it.
    if (!ok(s.WRITEERROR)) return io_status(s.WRITEERROR);
    std::uint16_t status = share::SHFILESIZE(s.MSGTXTFILE) > k_max_txt_blocks ? k_st_full : 0;
    if (!s.CRLAST) DOCHAR('\r');
    s.MSGHDR.NUMRECS = s.CURRTXTREC;
    std::uint8_t* last = &(*MSGCHARS)[(s.CURRTXTREC - 1u) * k_block_size];
    last[0] = static_cast<std::uint8_t>(s.CURRTXTPOS);
    // The filler after the text is zeroed, so that nothing of an earlier
    // message leaks into the file.
    std::memset(last + 1 + s.CURRTXTPOS, 0, k_block_chars - s.CURRTXTPOS);

    std::uint8_t& attr = s.MSGHDR.MSGATTR;
    switch (s.MT) {
        case MMTNORMAL:
            set_bit(attr, k_msg_echo_pending | k_msg_netmail | k_msg_net_pending, false);
            break;
        case MMTECHOMAIL:
            set_bit(attr, k_msg_netmail | k_msg_net_pending, false);
            set_bit(attr, k_msg_echo_pending, s.ECHO);
            break;
        case MMTNETMAIL:
            set_bit(attr, k_msg_echo_pending, false);
            set_bit(attr, k_msg_netmail, true);
            set_bit(attr, k_msg_net_pending, s.ECHO);
            break;
    }
    s.MSGHDR.AREA = static_cast<std::uint8_t>(s.AREA);

    const bool was_locked = s.LOCKED;
    if (!was_locked) {
        const std::uint16_t locked = lock_base();
        if (locked != 0) status = locked;
    }
    if (status == 0) status = append_message();
    if (!was_locked && s.LOCKED) {
        // The counters are on disk already, or must not get there.
        const TIoError released = s.BASELOCK.release();
        s.LOCKED = false;
        if (status == 0) status = io_status(released);
    }
    return status;
}

namespace {

void reach(TWriteStep step) {
    if (write_step_hook != nullptr) write_step_hook(step);
}

// Commits the files to disk when the base is flushed.
TIoError flush(std::initializer_list<share::TShFile*> files) {
    TIoError err = TIoError::none;
    if (HUDSONFLUSHING)
        for (share::TShFile* f : files) err = first_error(err, share::FLUSHFILE(*f));
    return err;
}

}  // namespace

// Appends the message to the base under the base lock in the order given
// above WRITEMSG, counts it, lists it for export when it waits for that, and
// writes the counters; MSGPOS becomes the new header's record number. On a
// failure everything written is taken back (see WRITEMSG).
std::uint16_t THudsonMsgBase::append_message() {
    THudsonMsgState& s = *MSGREC;
    share::TShFile* files[] = {&s.MSGIDXFILE, &s.MSGTOIDXFILE, &s.MSGTXTFILE, &s.MSGHDRFILE};
    std::int32_t ends[4];
    for (int i = 0; i < 4; ++i) {
        ends[i] = share::SHFILESIZE(*files[i]);
        if (ends[i] < 0) return k_status_invalid;
    }
    // Checked again under the lock: other programs may have added meanwhile,
    // and message and header record numbers are 16-bit.
    if (ends[2] > k_max_txt_blocks || ends[3] > 0xFFFF || s.MSGINFO.HIGHMSG == 0xFFFF)
        return k_st_full;

    const THudsonMsgInfo saved = s.MSGINFO;
    THudsonMsgHdr& h = s.MSGHDR;
    h.STARTREC = static_cast<std::uint16_t>(ends[2]);
    const auto rec = static_cast<std::uint16_t>(ends[3]);
    ++s.MSGINFO.HIGHMSG;
    h.MSGNUM = s.MSGINFO.HIGHMSG;
    ++s.MSGINFO.ACTIVE;
    ++s.MSGINFO.AREAACTIVE[s.AREA - 1u];

    std::uint8_t hdr[k_hdr_size], toidx[k_toidx_size], idx[k_idx_size];
    encode_hdr(h, hdr);
    encode_toidx(h.MSGTO.view(), toidx);
    encode_idx({h.MSGNUM, static_cast<std::uint8_t>(s.AREA)}, idx);
    auto end_of = [&](int i) { return std::int64_t{ends[i]} * files[i]->RECSIZE; };

    reach(TWriteStep::text);
    TIoError err =
        share::write_at(s.MSGTXTFILE, MSGCHARS->data(), h.NUMRECS * k_block_size, end_of(2));
    if (ok(err)) err = flush({&s.MSGTXTFILE});
    // From here on a record carrying the message's number may reach a file.
    bool numbered = false;
    if (ok(err)) {
        reach(TWriteStep::header);
        numbered = true;
        err = share::write_at(s.MSGHDRFILE, hdr, k_hdr_size, end_of(3));
    }
    if (ok(err)) {
        reach(TWriteStep::toidx);
        err = share::write_at(s.MSGTOIDXFILE, toidx, k_toidx_size, end_of(1));
    }
    if (ok(err)) {
        reach(TWriteStep::idx);
        err = share::write_at(s.MSGIDXFILE, idx, k_idx_size, end_of(0));
    }
    if (ok(err)) err = flush({&s.MSGHDRFILE, &s.MSGTOIDXFILE, &s.MSGIDXFILE});

    TListUndo undo;
    const std::uint8_t pending = h.MSGATTR & (k_msg_net_pending | k_msg_echo_pending);
    if (ok(err) && pending != 0) {
        reach(TWriteStep::export_list);
        const char* list =
            (pending & k_msg_net_pending) ? k_netmail_list_name : k_echomail_list_name;
        err = update_export_list(list, rec, true, undo);
    }
    // Under a caller's lock too: a crash before it gives the lock back must
    // not leave messages the counters do not count.
    bool counted = false;
    if (ok(err)) {
        reach(TWriteStep::counters);
        counted = true;
        err = write_info(s.MSGINFO);
    }
    if (ok(err)) err = flush({&s.MSGINFOFILE});
    if (ok(err)) {
        reach(TWriteStep::done);
        s.MSGPOS = rec;
        s.CURRMSGNUM = h.MSGNUM;
        return 0;
    }

    // Undo, in the reverse order; the first failure is the one reported.
    reach(TWriteStep::undo);
    s.MSGINFO = saved;
    if (counted) err = first_error(err, write_info(saved));
    if (undo.changed) err = first_error(err, undo_export_list(undo));
    for (int i : {0, 1, 3, 2}) err = first_error(err, share::set_size(*files[i], end_of(i)));
    if (numbered) {
        s.MSGINFO.HIGHMSG = h.MSGNUM;
        err = first_error(err, write_info(s.MSGINFO));
    }
    err = first_error(
        err, flush({&s.MSGHDRFILE, &s.MSGTOIDXFILE, &s.MSGIDXFILE, &s.MSGTXTFILE, &s.MSGINFOFILE}));
    return io_status(err);
}

}  // namespace quilt
