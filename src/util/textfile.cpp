#include "util/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quilt {

namespace {
constexpr char k_eof_byte = 0x1A;

// The length of the run of ordinary bytes at `from`, up to the first line
// end among `span` bytes (which end before any 0x1A). The LF is looked for
// first; a CR can only come before it.
std::size_t ordinary_run(const char* from, std::size_t span) {
    const void* lf = std::memchr(from, '\n', span);
    const std::size_t to_lf =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) : span;
    const void* cr = std::memchr(from, '\r', to_lf);
    return cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - from) : to_lf;
}

}  // namespace

TTextReader::~TTextReader() { (void)close(); }

bool TTextReader::open(std::string_view path, TLinks links) {
    (void)close();
    error_ = TIoError::none;
    not_regular_ = false;
    id_ = {};
    const std::string name(path);
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
    // is then refused like every other thing that is not a regular file.
    int flags = O_RDONLY | O_NONBLOCK;
    if (links == TLinks::refuse) flags |= O_NOFOLLOW;
    TFd fd = open_fd(name, flags, 0, error_);
    if (!fd) {
        // O_NOFOLLOW refuses a link with an error of its own: the name is
        // then no regular file rather than one that failed to open.
        struct stat lst{};
        if (links == TLinks::refuse && ::lstat(name.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            not_regular_ = true;
            error_ = TIoError::invalid;
        }
        return false;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        error_ = last_io_error();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        not_regular_ = true;
        error_ = TIoError::invalid;
        return false;
    }
    id_ = fsys::file_id(fd.get());
    return start(std::move(fd));
}

bool TTextReader::open_stdin() {
    (void)close();
    error_ = TIoError::none;
    not_regular_ = false;
    id_ = {};
    const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        error_ = last_io_error();
        return false;
    }
    return start(TFd(fd));
}

bool TTextReader::start(TFd fd) {
    fd_ = std::move(fd);
    buf_.resize(k_block);
    pos_ = len_ = eof_at_ = 0;
    read_ = 0;
    limit_reached_ = false;
    at_start_ = true;
    ended_ = false;
    failed_ = false;
    return true;
}

bool TTextReader::fill() {
    if (pos_ < len_) return true;
    if (!fd_ || limit_reached_) return false;
    // Under a limit one byte more than it allows is asked for, which tells a
    // file that ends at the limit from one that goes on.
    std::size_t want = buf_.size();
    if (limit_ != 0 && limit_ - read_ < want) want = static_cast<std::size_t>(limit_ - read_) + 1;
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf_.data(), want);
        if (n > 0) {
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            if (limit_ != 0 && len_ > limit_ - read_) {
                len_ = static_cast<std::size_t>(limit_ - read_);
                limit_reached_ = true;
            }
            read_ += len_;
            const void* eof = std::memchr(buf_.data(), k_eof_byte, len_);
            eof_at_ = eof ? static_cast<std::size_t>(static_cast<const char*>(eof) - buf_.data())
                          : len_;
            return len_ > 0;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed_ = true;
            error_ = last_io_error();
        }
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
    if (pos_ == eof_at_) {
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
        const char* from = buf_.data() + pos_;
        const std::size_t run = ordinary_run(from, eof_at_ - pos_);
        if (line.size() < k_max_line) {
            const std::size_t room = k_max_line - line.size();
            line.append(from, run < room ? run : room);
        }
        pos_ += run;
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

bool TTextReader::next_view(std::string_view& line) {
    // A line that ends inside the block is shown where it lies. A line that
    // runs on into the next read, or a CR that is the block's last byte
    // (whose LF may follow in the next read), is put together by next().
    if (fd_ && !ended_ && pos_ < len_ && pos_ != eof_at_) {
        const char* from = buf_.data() + pos_;
        const std::size_t run = ordinary_run(from, eof_at_ - pos_);
        const std::size_t end = pos_ + run;
        if (end < len_ && !(buf_[end] == '\r' && end + 1 == len_)) {
            line = std::string_view(from, run < k_max_line ? run : k_max_line);
            at_start_ = false;
            const char c = buf_[end];
            pos_ = end + 1;
            if (c == k_eof_byte) {
                ended_ = true;
            } else if (c == '\r' && buf_[pos_] == '\n') {
                ++pos_;
            }
            return true;
        }
    }
    if (!next(scratch_)) return false;
    line = scratch_;
    return true;
}

bool TTextReader::close() {
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = len_ = eof_at_ = 0;
    const TIoError err = fd_.close();
    if (!ok(err)) error_ = err;
    return ok(err);
}

}  // namespace quilt
