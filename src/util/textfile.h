#pragma once
// Reading text files line by line the way the nodelist tools always have: a
// line ends at CR, at LF or at a CR LF pair (LF CR ends two lines, the second
// empty); at most 255 characters of a line are kept and the rest of it is
// skipped; the byte 0x1A ends the file, the text before it on its line being
// the last line. A file whose very first byte is 0x1A yields one line made of
// that byte alone, so that the caller can see it. The file is read in large
// blocks, and a line end is found with memchr.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.h"
#include "util/fsys.h"

namespace quilt {

class TTextReader {
public:
    static constexpr std::size_t k_max_line = 255;
    // The size of one read.
    static constexpr std::size_t k_block = std::size_t{256} * 1024;

    TTextReader() = default;
    TTextReader(const TTextReader&) = delete;
    TTextReader& operator=(const TTextReader&) = delete;
    ~TTextReader();

    // Whether open() follows a symbolic link in the last component.
    enum class TLinks : std::uint8_t { follow, refuse };

    // Opens the file for reading; false when it cannot be opened or is no
    // regular file (a directory, a FIFO, a device, or with TLinks::refuse a
    // symbolic link, whatever it points to). error() and not_regular() then
    // tell why.
    bool open(std::string_view path, TLinks links = TLinks::follow);
    // Reads standard input, whatever it is (a pipe, a terminal, a file); the
    // descriptor is duplicated, so closing leaves standard input open.
    bool open_stdin();
    // Reads no further than `bytes` bytes of the file: the text there ends it
    // as if the file ended, and limit_reached() tells so. 0: no limit.
    void set_byte_limit(std::uint64_t bytes) { limit_ = bytes; }
    bool limit_reached() const { return limit_reached_; }
    // Reads the next line into `line` (line end removed); false at the end of
    // the file or on a read error.
    bool next(std::string& line);
    // The same as next(), but the line is handed out as a view that stays
    // valid until the next call; most lines are then never copied.
    bool next_view(std::string_view& line);
    // True when reading stopped on a read error rather than the end.
    bool failed() const { return failed_; }
    // Why the last open, read or close failed; none when nothing failed.
    TIoError error() const { return error_; }
    // True when the last open() refused the name as no regular file.
    bool not_regular() const { return not_regular_; }
    // The file open now (or last opened); not valid for standard input.
    const fsys::TFileId& id() const { return id_; }
    // Closes the file; false (and error() set) when closing failed.
    bool close();

private:
    bool start(TFd fd);
    // Makes at least one unread byte available; false at the end of the file
    // (or of the byte limit) or on a read error.
    bool fill();

    TFd fd_;
    std::vector<char> buf_;
    std::string scratch_;  // a line next_view() had to put together
    std::size_t pos_ = 0;     // next unread byte in buf_
    std::size_t len_ = 0;     // bytes held in buf_
    std::size_t eof_at_ = 0;  // the first 0x1A in buf_, or len_
    std::uint64_t read_ = 0;  // bytes read from the file so far
    std::uint64_t limit_ = 0;
    bool limit_reached_ = false;
    bool at_start_ = true;
    bool ended_ = false;
    bool failed_ = false;
    TIoError error_ = TIoError::none;
    bool not_regular_ = false;
    fsys::TFileId id_;
};

}  // namespace quilt
