/*
 * Moves a file over another and compares or completes paths. move_replacing first tries a single
 * rename. Only when the two names lie on different file systems does it fall back to copy_to_new,
 * which writes a fresh copy beside the target; that copy is renamed into place, the directory is
 * synced and the source is unlinked. same_directory and absolute_path stand apart and consult only
 * stat and the current directory.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/fsys.h"

namespace quilt::fsys {

namespace {

// The trailing slash is kept so a file name can be appended directly: "/var/q/a.msg" gives
// "/var/q/".
std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// Copies `from` into a new file `tmp` (which must not exist) and flushes it.
int copy_to_new(const std::string& from, const std::string& tmp) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st{};
    fstat(in, &st);
    // The copy gets the source's permission bits, less the umask. O_EXCL makes an existing name
    // fail with EEXIST, which move_replacing takes as the cue to try the next number.
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return e;
    }
    int err = 0;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        // write may take fewer bytes than asked, so the rest of the block is written until off
        // reaches n; on EINTR off is unchanged and the same slice is tried again.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            off += w;
        }
        if (err) break;
    }
    // The data must reach the disk before the copy can be renamed over the target, so the target
    // is never replaced by a file that is still only in cache.
    if (!err && ::fsync(out) != 0) err = errno;
    if (::close(out) != 0 && !err) err = errno;
    ::close(in);
    // On any failure the partial copy is removed, so only a complete temporary file is ever
    // renamed.
    if (err) ::unlink(tmp.c_str());
    return err;
}

}  // namespace

int move_replacing(std::string_view from_sv, std::string_view to_sv) {
    const std::string from(from_sv), to(to_sv);
    // Within one file system a single rename replaces `to` in one step; any error other than EXDEV
    // is returned as it is.
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != EXDEV) return errno;
    const std::string dir = dir_of(to);
    std::string tmp;
    int err = EEXIST;
    // Up to 100 names are tried, moving on only while the name is taken; any other error ends the
    // loop and is returned.
    for (int i = 0; i < 100 && err == EEXIST; ++i) {
        tmp = dir + ".quilt-move-" + std::to_string(::getpid()) + "-" + std::to_string(i);
        err = copy_to_new(from, tmp);
    }
    if (err) return err;
    if (::rename(tmp.c_str(), to.c_str()) != 0) {
        err = errno;
        ::unlink(tmp.c_str());
        return err;
    }
    // Syncs the directory so the rename itself survives a crash before the source is removed; a
    // failure to open or sync it is ignored.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    // The copy is already published under `to`, so an error here leaves both files in place and is
    // returned.
    if (::unlink(from.c_str()) != 0) return errno;
    return 0;
}

bool same_directory(std::string_view a, std::string_view b) {
    struct stat sa{}, sb{};
    // stat follows links, so a link to a directory compares equal to the directory itself; false
    // when either path cannot be stat'ed.
    if (::stat(std::string(a).c_str(), &sa) != 0 || ::stat(std::string(b).c_str(), &sb) != 0) return false;
    return S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace quilt::fsys

namespace quilt::fsys {

std::string absolute_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    std::string cwd;
    if (char* dir = ::getcwd(nullptr, 0)) {
        cwd = dir;
        std::free(dir);
    }
    if (cwd.empty()) return std::string(path);
    std::string_view rest = path;
    while (rest.substr(0, 2) == "./") rest.remove_prefix(2);
    return cwd + (cwd.back() == '/' ? "" : "/") + std::string(rest);
}

}  // namespace quilt::fsys
