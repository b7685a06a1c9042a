// Defaults that TMsgBase gives to every back end: the display-line reader
// and the active-number searches, both built on the back end's own readers.
#include <string>

#include "msgbase/msgbase.h"

namespace quilt {

std::uint8_t MAXLEN = 80;

std::uint16_t io_status(TIoError e) {
    switch (e) {
        case TIoError::none: return 0;
        case TIoError::not_found: return MSGST_NOT_FOUND;
        case TIoError::busy: return MSGST_BUSY;
        case TIoError::no_locking: return MSGST_NO_LOCKING;
        case TIoError::denied: return MSGST_DENIED;
        case TIoError::exists: return MSGST_EXISTS;
        case TIoError::no_space: return MSGST_NO_SPACE;
        case TIoError::too_long: return MSGST_TOO_LONG;
        case TIoError::invalid: return MSGST_INVALID;
        case TIoError::io: return MSGST_IO;
    }
    return MSGST_IO;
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
