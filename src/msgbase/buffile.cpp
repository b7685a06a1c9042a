// TBufFile: one write-back window over a shared file.
//
// The window covers file offsets BUFSTART .. BUFSTART + BUFCHARS - 1. Writes at
// or past CURRSIZE (the known end of the file) grow the window inside the
// buffer's reach instead of touching the disk; moving the window elsewhere
// writes it back first when it holds changes.
#include "msgbase/buffile.h"

#include <algorithm>
#include <cstring>

namespace quilt {

namespace {
constexpr std::uint16_t k_max_window = 65521;
}

TBufFile::TBufFile(std::uint16_t BSIZE)
    : BUF(std::min<std::uint16_t>(std::max<std::uint16_t>(BSIZE, 2), k_max_window), 0),
      BUFSIZE(static_cast<std::int32_t>(BUF.size())) {}

TBufFile::~TBufFile() {
    if (ISOPEN) (void)CLOSEFILE();
}

bool TBufFile::OPENFILE(std::string_view FNAME, std::uint8_t FMODE) {
    if (ISOPEN) (void)CLOSEFILE();
    ERROR = TIoError::none;
    if (!share::FILEEXIST(FNAME) && !keep(share::SAVEFILE(FNAME, nullptr, 0))) return false;
    if (!keep(share::SHASSIGN(BUFFILE, FNAME))) return false;
    BUFFILE.MODE = FMODE;
    ISOPEN = keep(share::SHRESET(BUFFILE, 1));
    CURRPOS = 0;
    BUFSTART = 0;
    BUFCHARS = 0;
    NEEDWRITTEN = false;
    CURRSIZE = ISOPEN ? RAWSIZE() : 0;
    return ISOPEN;
}

bool TBufFile::CLOSEFILE() {
    if (!ISOPEN) return false;
    bool ok = true;
    if (NEEDWRITTEN) ok = WRITEBUFFER();
    if (ok) ok = keep(share::SHCLOSE(BUFFILE));
    if (ok) ISOPEN = false;
    return ok;
}

bool TBufFile::SEEKFILE(std::int32_t FP) {
    if (!ISOPEN || FP < 0) return false;
    const std::int32_t window_end = BUFSTART + BUFCHARS;
    if (FP >= BUFSTART && FP < window_end) {
        CURRPOS = FP;
        return true;
    }
    // Extending the file inside the buffer's reach. The window must already
    // reach the known end of the file: growing it over bytes of the file it
    // never loaded would write garbage over them at the next write-back.
    if (FP >= BUFSTART && FP < BUFSTART + BUFSIZE - 1 && FP >= CURRSIZE && window_end >= CURRSIZE) {
        CURRPOS = FP;
        if (FP - BUFSTART > BUFCHARS) {
            // Bytes of a gap left by seeking past the end read as zero.
            std::fill(BUF.begin() + BUFCHARS, BUF.begin() + (FP - BUFSTART), 0);
            BUFCHARS = static_cast<std::uint16_t>(FP - BUFSTART);
        }
        return true;
    }
    bool ok = true;
    if (NEEDWRITTEN && BUFCHARS > 0) ok = WRITEBUFFER();
    if (!ok) return false;
    BUFSTART = FP;
    CURRPOS = FP;
    BUFCHARS = 0;
    return true;
}

bool TBufFile::BLKWRITE(const void* V, std::uint16_t NUM) {
    if (!ISOPEN) return false;
    const auto* in = static_cast<const std::uint8_t*>(V);
    std::uint16_t written = 0;
    int stalls = 0;
    bool ok = true;
    while (written < NUM && ok) {
        std::int32_t count = NUM - written;
        if (CURRPOS >= CURRSIZE) {
            std::int32_t reach = std::min(CURRPOS + count - BUFSTART, BUFSIZE);
            if (reach > BUFCHARS) {
                std::fill(BUF.begin() + BUFCHARS, BUF.begin() + reach, 0);
                BUFCHARS = static_cast<std::uint16_t>(reach);
            }
        }
        count = std::min(count, BUFCHARS - (CURRPOS - BUFSTART));
        if (count > 0) {
            std::memcpy(BUF.data() + (CURRPOS - BUFSTART), in + written, static_cast<std::size_t>(count));
            NEEDWRITTEN = true;
            written = static_cast<std::uint16_t>(written + count);
            stalls = 0;
        } else if (++stalls > 2) {
            return false;  // the file is shorter than it should be; no progress possible
        } else {
            count = 0;
        }
        ok = SEEKFILE(CURRPOS + count);
        if (ok && BUFCHARS == 0) {
            if (NUM - written < BUFSIZE)
                ok = READBUFFER();
            else
                BUFCHARS = static_cast<std::uint16_t>(BUFSIZE);
        }
    }
    return ok;
}

bool TBufFile::BLKREAD(void* V, std::uint16_t NUM, std::uint16_t& NUMREAD) {
    NUMREAD = 0;
    if (!ISOPEN) return false;
    auto* out = static_cast<std::uint8_t*>(V);
    bool ok = SEEKFILE(CURRPOS);
    while (NUMREAD < NUM && ok) {
        if (BUFCHARS == 0) {
            ok = READBUFFER();
            if (!ok || BUFCHARS == 0) break;
        }
        std::int32_t count = std::min<std::int32_t>(BUFCHARS - (CURRPOS - BUFSTART), NUM - NUMREAD);
        if (count > 0) {
            std::memcpy(out + NUMREAD, BUF.data() + (CURRPOS - BUFSTART), static_cast<std::size_t>(count));
            NUMREAD = static_cast<std::uint16_t>(NUMREAD + count);
        } else {
            count = 0;
        }
        ok = SEEKFILE(CURRPOS + count);
        if (CURRPOS >= CURRSIZE) break;  // end of file
        if (count == 0 && BUFCHARS != 0) break;
    }
    return ok;
}

bool TBufFile::WRITEBUFFER() {
    if (!ISOPEN) return false;
    if (!keep(share::write_at(BUFFILE, BUF.data(), BUFCHARS, BUFSTART))) return false;
    if (BUFSTART + BUFCHARS - 1 > CURRSIZE) CURRSIZE = BUFSTART + BUFCHARS - 1;
    NEEDWRITTEN = false;
    return true;
}

bool TBufFile::READBUFFER() {
    if (!ISOPEN) return false;
    if (NEEDWRITTEN && !WRITEBUFFER()) return false;
    if (BUFSTART >= share::SHFILESIZE(BUFFILE)) {
        BUFCHARS = 0;
        return true;
    }
    std::size_t got = 0;
    const bool ok = keep(share::read_at(BUFFILE, BUF.data(), static_cast<std::size_t>(BUFSIZE), BUFSTART, got));
    BUFCHARS = static_cast<std::uint16_t>(got);
    return ok;
}

std::int32_t TBufFile::RAWSIZE() { return share::SHFILESIZE(BUFFILE); }

bool TBufFile::keep(TIoError err) {
    if (ok(err)) return true;
    if (ok(ERROR)) ERROR = err;
    return false;
}

}  // namespace quilt
