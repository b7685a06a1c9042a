// Defaults that TMsgBase gives to every back end: the display-line reader
// and the active-number searches, both built on the back end's own readers.
#include <string>

#include "msgbase/msgbase.h"

namespace quilt {

std::uint8_t MAXLEN = 80;

std::uint16_t io_status(TIoError e) {
    switch (e) {
        case TIoError::none: return 0;
        case TIoError::not_found: return k_status_not_found;
        case TIoError::busy: return k_status_busy;
        case TIoError::no_locking: return k_status_no_locking;
        case TIoError::denied: return k_status_denied;
        case TIoError::exists: return k_status_exists;
        case TIoError::no_space: return k_status_no_space;
        case TIoError::too_long: return k_status_too_long;
        case TIoError::invalid: return k_status_invalid;
        case TIoError::io: return k_status_io;
    }
    return k_status_io;
}

std::string POINTLESSADDRSTR(const TMsgAddr& addr) {
    return std::to_string(addr.ZONE) + ":" + std::to_string(addr.NET) + "/" +
           std::to_string(addr.NODE);
}

// Collects characters up to a carriage return or MAXLEN characters. A full
// line is cut after its last space and the text position set back to just
// after that space, so the next call goes on with the word that did not fit.
std::string TMsgBase::GETSTRING() {
    if (EOM) return std::string();
    const bool continues_soft_line = WRAPPED;
    WRAPPED = true;
    bool drop_leading_space = continues_soft_line;
    std::int32_t restart = GETTXTPOS();
    std::size_t cut = std::string::npos;  // length up to and including the last space
    std::string line;
    bool hard_end = false;
    while (!hard_end && line.size() < MAXLEN && !EOM) {
        const unsigned char ch = static_cast<unsigned char>(GETCHAR());
        switch (ch) {
            case 0:
            case 10:
            case 141:
                break;
            case 13:
                hard_end = true;
                WRAPPED = false;
                break;
            case ' ':
                if (line.empty() && drop_leading_space) {
                    drop_leading_space = false;
                    break;
                }
                line += ' ';
                cut = line.size();
                restart = GETTXTPOS();
                break;
            default:
                line += static_cast<char>(ch);
                break;
        }
        if (!line.empty()) drop_leading_space = false;
    }
    if (hard_end || EOM) return line;
    // The line is full. Without a space the whole line goes out and the next
    // call starts at the character that did not fit, which was not read yet.
    if (cut != std::string::npos) {
        line.resize(cut);
        SETTXTPOS(restart);
    }
    return line;
}

std::int32_t TMsgBase::GETHIGHACTIVEMSGNUM() {
    SEEKFIRST(GETHIGHMSGNUM());
    if (!SEEKFOUND()) SEEKPRIOR();
    return SEEKFOUND() ? GETMSGNUM() : 0;
}

std::int32_t TMsgBase::GETLOWACTIVEMSGNUM() {
    SEEKFIRST(1);
    if (!SEEKFOUND()) SEEKNEXT();
    return SEEKFOUND() ? GETMSGNUM() : 1;
}

}  // namespace quilt
