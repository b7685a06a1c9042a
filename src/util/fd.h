#pragma once
// TFd: the one owner of an open file descriptor. It closes the descriptor in
// its destructor; moving hands the descriptor on, and release() gives it up
// without closing. Every open of the program goes through it.
#include <sys/types.h>

#include <string>

#include "util/syserr.h"

namespace quilt {

class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) : fd_(fd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    TFd(TFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    TFd& operator=(TFd&& other) noexcept;
    ~TFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing; the descriptor, or -1.
    int release();
    // Closes the descriptor now; none when there was none or it closed
    // cleanly. Safe to call twice.
    TIoError close();

private:
    int fd_ = -1;
};

// Opens `path` with open(2) flags (O_CLOEXEC is added) and permission bits,
// retried on EINTR. On failure the TFd is empty and `err` tells why.
TFd open_fd(const std::string& path, int flags, mode_t mode, TIoError& err);

// Writes all `len` bytes at the current position, retried on EINTR and on
// short writes; none, or why not.
TIoError write_all(int fd, const void* data, std::size_t len);
// Reads up to `len` bytes, retried on EINTR and on short reads until the end
// of the file; `got` is the count read even on failure.
TIoError read_full(int fd, void* data, std::size_t len, std::size_t& got);
// Writes all `len` bytes at `offset` without moving the position.
TIoError pwrite_all(int fd, const void* data, std::size_t len, off_t offset);
// Commits the file's data and size to disk.
TIoError sync_fd(int fd);

}  // namespace quilt
