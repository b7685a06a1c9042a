#pragma once
// TBufFile: a random-access byte file seen through one write-back buffer
// window, so that a message can be built from many small writes at scattered
// offsets without a system call for each.
#include <cstdint>
#include <string_view>
#include <vector>

#include "msgbase/shfile.h"

namespace quilt {

class TBufFile {
public:
    // INIT: a window of BSIZE bytes (at most 65521).
    explicit TBufFile(std::uint16_t BSIZE);
    TBufFile(const TBufFile&) = delete;
    TBufFile& operator=(const TBufFile&) = delete;
    // DONE: closes the file if open.
    ~TBufFile();

    // Opens FNAME with open mode FMODE, creating an empty file first if none.
    [[nodiscard]] bool OPENFILE(std::string_view FNAME, std::uint8_t FMODE);
    [[nodiscard]] bool CLOSEFILE();
    bool BLKREAD(void* V, std::uint16_t NUM, std::uint16_t& NUMREAD);
    [[nodiscard]] bool BLKWRITE(const void* V, std::uint16_t NUM);
    bool SEEKFILE(std::int32_t FP);
    [[nodiscard]] bool WRITEBUFFER();
    bool READBUFFER();
    std::int32_t RAWSIZE();
    std::int32_t FILEPOS() const { return CURRPOS; }
    bool is_open() const { return ISOPEN; }
    // The first failure of the file system since OPENFILE, kept until the
    // next OPENFILE so that a caller checking only at the end misses none.
    TIoError error() const { return ERROR; }

private:
    share::TShFile BUFFILE;
    std::vector<std::uint8_t> BUF;
    std::int32_t BUFSTART = 0;
    std::int32_t BUFSIZE = 0;
    std::uint16_t BUFCHARS = 0;
    std::int32_t CURRSIZE = 0;
    bool NEEDWRITTEN = false;
    bool ISOPEN = false;
    std::int32_t CURRPOS = 0;
    TIoError ERROR = TIoError::none;

    // True for none; otherwise keeps the first error and answers false.
    bool keep(TIoError err);
};

}  // namespace quilt
