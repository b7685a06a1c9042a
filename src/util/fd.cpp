// The descriptor owner and the read/write loops every file access shares.
#include "util/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quilt {

// Closes whatever this object holds before taking the other's descriptor, and empties the source
// so its destructor closes nothing; the close result is dropped.
TFd& TFd::operator=(TFd&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

TFd::~TFd() { (void)close(); }

// Setting fd_ to -1 keeps close() and the destructor from closing a descriptor that now belongs to
// the caller.
int TFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

TIoError TFd::close() {
    if (fd_ < 0) return TIoError::none;
    // Released before closing, so the object is empty even when close fails, and a second call
    // returns none.
    int fd = release();
    // Linux frees the descriptor even when close reports EINTR: never retry.
    if (::close(fd) != 0 && errno != EINTR) return last_io_error();
    return TIoError::none;
}

TFd open_fd(const std::string& path, int flags, mode_t mode, TIoError& err) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) {
            err = TIoError::none;
            return TFd(fd);
        }
        if (errno != EINTR) break;
    }
    err = last_io_error();
    return TFd();
}

TIoError write_all(int fd, const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_io_error();
        }
        // A write that reports zero bytes for a nonzero length is treated as a full device, which
        // also keeps the loop from spinning.
        if (n == 0) return TIoError::no_space;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return TIoError::none;
}

TIoError pwrite_all(int fd, const void* data, std::size_t len, off_t offset) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_io_error();
        }
        if (n == 0) return TIoError::no_space;
        p += n;
        // The offset advances with the pointer, so a short write resumes right after the bytes
        // already written.
        offset += n;
        len -= static_cast<std::size_t>(n);
    }
    return TIoError::none;
}

TIoError read_full(int fd, void* data, std::size_t len, std::size_t& got) {
    auto* p = static_cast<unsigned char*>(data);
    got = 0;
    while (got < len) {
        ssize_t n = ::read(fd, p + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_io_error();
        }
        // End of file ends the loop with none, so a short file is no error; callers must compare
        // got with len.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return TIoError::none;
}

TIoError sync_fd(int fd) {
    if (::fsync(fd) != 0) return last_io_error();
    return TIoError::none;
}

}  // namespace quilt
