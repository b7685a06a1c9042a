#include "util/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quilt {

namespace {
constexpr char k_eof_byte = 0x1A;
constexpr std::size_t k_block = std::size_t{64} * 1024;

bool ends_line(char c) { return c == '\r' || c == '\n' || c == k_eof_byte; }
}  // namespace

TTextReader::~TTextReader() { (void)close(); }

bool TTextReader::open(std::string_view path) {
    (void)close();
    TIoError err = TIoError::none;
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
    // is then refused like every other thing that is not a regular file.
    TFd fd = open_fd(std::string(path), O_RDONLY | O_NONBLOCK, 0, err);
    if (!fd) return false;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    fd_ = std::move(fd);
    buf_.resize(k_block);
    pos_ = len_ = 0;
    at_start_ = true;
    ended_ = false;
    failed_ = false;
    return true;
}

bool TTextReader::fill() {
    if (pos_ < len_) return true;
    if (!fd_) return false;
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size());
        if (n > 0) {
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed_ = true;
        return false;
    }
}

bool TTextReader::next(std::string& line) {
    line.clear();
    if (!fd_ || ended_) return false;
    if (!fill()) {
        ended_ = true;
        return false;
    }
    if (buf_[pos_] == k_eof_byte) {
        ended_ = true;
        if (at_start_) {
            at_start_ = false;
            line.push_back(k_eof_byte);
            return true;
        }
        return false;
    }
    at_start_ = false;
    for (;;) {
        // Take the run of ordinary bytes in the block at once.
        std::size_t end = pos_;
        while (end < len_ && !ends_line(buf_[end])) ++end;
        if (line.size() < k_max_line) {
            const std::size_t room = k_max_line - line.size();
            const std::size_t take = end - pos_ < room ? end - pos_ : room;
            line.append(buf_.data() + pos_, take);
        }
        pos_ = end;
        if (pos_ == len_) {
            if (!fill()) {
                ended_ = true;
                return true;
            }
            continue;
        }
        const char c = buf_[pos_++];
        if (c == k_eof_byte) {
            ended_ = true;
            return true;
        }
        if (c == '\r' && fill() && buf_[pos_] == '\n') ++pos_;
        return true;
    }
}

bool TTextReader::close() {
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = len_ = 0;
    return ok(fd_.close());
}

}  // namespace quilt
