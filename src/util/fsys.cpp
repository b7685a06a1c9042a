// Whole-file operations on the operating system: renames that never replace,
// case-blind name lookup, atomic replacement, and the move/delete/exist
// helpers of the general toolbox built on them.
#include "util/fsys.h"

#include "util/fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "util/generalp.h"

namespace quilt::fsys {

namespace {

std::string dir_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Commits a directory's entries, so that a rename in it survives a crash.
// Some file systems refuse to sync a directory; the rename stands anyway.
void fsync_dir(const std::string& dir) {
    TIoError err = TIoError::none;
    TFd fd = open_fd(dir, O_RDONLY | O_DIRECTORY, 0, err);
    if (fd) (void)sync_fd(fd.get());
}

// Opens a new file with a unique name beside `path`; fills `tmp` with it.
TFd open_temp_beside(const std::string& path, std::string& tmp, mode_t mode) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
        TIoError err = TIoError::none;
        TFd fd = open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL, mode, err);
        if (fd || err != TIoError::exists) return fd;
    }
    return TFd();
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace

int rename_noreplace(std::string_view from, std::string_view to) {
    const std::string f(from), t(to);
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), 1u /* RENAME_NOREPLACE */) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // Without renameat2: link() refuses an existing target, then the old
    // name goes.
    if (::link(f.c_str(), t.c_str()) != 0) return errno;
    if (::unlink(f.c_str()) != 0) {
        int err = errno;
        ::unlink(t.c_str());
        return err;
    }
    return 0;
}

std::string find_nocase(std::string_view path) {
    std::string p(path);
    if (p.empty()) return {};
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) return p;
    std::size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string prefix = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty()) return {};
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return {};
    std::string found;
    while (dirent* e = ::readdir(d)) {
        if (equal_nocase(e->d_name, name)) {
            found = prefix + e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

bool TAtomicFile::open(mode_t mode) {
    discard();
    std::string tmp;
    TFd fd = open_temp_beside(final_, tmp, mode);
    if (!fd) return false;
    file_ = ::fdopen(fd.get(), "wb");
    if (file_ == nullptr) {
        (void)fd.close();
        ::unlink(tmp.c_str());
        return false;
    }
    (void)fd.release();  // the stream owns it now
    temp_ = tmp;
    return true;
}

bool TAtomicFile::set_mode(mode_t mode) {
    return file_ != nullptr && ::fchmod(::fileno(file_), mode) == 0;
}

bool TAtomicFile::flush() {
    return file_ != nullptr && std::fflush(file_) == 0 && !std::ferror(file_);
}

bool TAtomicFile::commit() {
    if (file_ == nullptr) return false;
    bool ok = std::fflush(file_) == 0 && !std::ferror(file_) && ::fsync(::fileno(file_)) == 0;
    if (std::fclose(file_) != 0) ok = false;
    file_ = nullptr;
    if (ok) ok = ::rename(temp_.c_str(), final_.c_str()) == 0;
    if (!ok) {
        ::unlink(temp_.c_str());
        return false;
    }
    fsync_dir(dir_of(final_));
    return true;
}

void TAtomicFile::discard() {
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
    ::unlink(temp_.c_str());
}

bool write_file_atomic(std::string_view path, std::string_view data) {
    std::string target(path);
    // A symbolic link stays a link: the file it points to is replaced.
    struct stat lst{};
    if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char* real = ::realpath(target.c_str(), nullptr);
        if (real == nullptr) return false;
        target = real;
        std::free(real);
    }
    mode_t mode = 0644;
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    TAtomicFile out(target);
    if (!out.open(0600)) return false;
    if (std::fwrite(data.data(), 1, data.size(), out.file()) != data.size() || !out.set_mode(mode)) {
        return false;
    }
    return out.commit();
}

bool read_file(std::string_view path, std::string& out) {
    out.clear();
    std::FILE* f = std::fopen(std::string(path).c_str(), "rb");
    if (f == nullptr) return false;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool is_directory(std::string_view path) {
    struct stat st{};
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

PathParts split_path(std::string_view path) {
    PathParts parts;
    std::size_t slash = path.rfind('/');
    std::string_view rest = path;
    if (slash != std::string_view::npos) {
        parts.dir = std::string(path.substr(0, slash + 1));
        rest = path.substr(slash + 1);
    }
    std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) {
        parts.name = std::string(rest);
    } else {
        parts.name = std::string(rest.substr(0, dot));
        parts.ext = std::string(rest.substr(dot));
    }
    return parts;
}

namespace {

// Copies `from` into a new temporary file beside `to` (named in `tmp`),
// with the permission bits of `from`, flushed to disk. 0 or the errno; on
// failure no temporary file is left.
int copy_beside(const std::string& from, const std::string& to, std::string& tmp) {
    TIoError err = TIoError::none;
    TFd in = open_fd(from, O_RDONLY, 0, err);
    if (!in) return errno;
    struct stat st{};
    const mode_t mode = (::fstat(in.get(), &st) == 0) ? (st.st_mode & 07777) : 0644;
    TFd out = open_temp_beside(to, tmp, 0600);
    if (!out) return errno;
    int rc = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = errno;
            break;
        }
        if (n == 0) break;
        if (!ok(write_all(out.get(), buf, static_cast<std::size_t>(n)))) {
            rc = errno ? errno : EIO;
            break;
        }
    }
    if (!rc && (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0)) rc = errno;
    if (!ok(out.close()) && !rc) rc = errno ? errno : EIO;
    if (rc) ::unlink(tmp.c_str());
    return rc;
}

// Copies `from` beside `to` and publishes the copy under `to` without
// replacing anything. No partial target is left behind on failure.
bool copy_publish(const std::string& from, const std::string& to) {
    std::string tmp;
    if (copy_beside(from, to, tmp) != 0) return false;
    if (rename_noreplace(tmp, to) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    fsync_dir(dir_of(to));
    return true;
}

}  // namespace

bool is_regular_file(std::string_view path) {
    struct stat st{};
    return !path.empty() && ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_plain_file(std::string_view path) {
    struct stat st{};
    return !path.empty() && ::lstat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TFileId file_id(int fd) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    return TFileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool names_file(std::string_view path, const TFileId& id) {
    struct stat st{};
    return id.valid() && ::lstat(std::string(path).c_str(), &st) == 0 &&
           static_cast<std::uint64_t>(st.st_dev) == id.dev &&
           static_cast<std::uint64_t>(st.st_ino) == id.ino;
}

int remove_name(std::string_view path) {
    return ::unlink(std::string(path).c_str()) == 0 ? 0 : errno;
}

bool same_file(std::string_view a, std::string_view b) {
    struct stat sa{}, sb{};
    if (::stat(std::string(a).c_str(), &sa) != 0 || ::stat(std::string(b).c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int move_replacing(std::string_view from_sv, std::string_view to_sv, TMoved* how) {
    const std::string from(from_sv), to(to_sv);
    TMoved ignored = TMoved::moved;
    TMoved& done = how != nullptr ? *how : ignored;
    done = TMoved::moved;
    // A second name of the target (a hard link, or a symbolic link to it)
    // must not replace the target: the name is all there is to remove.
    if (same_file(from, to)) {
        if (::unlink(from.c_str()) != 0) return errno;
        done = TMoved::name_removed;
        return 0;
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != EXDEV) return errno;
    std::string tmp;
    if (int err = copy_beside(from, to, tmp); err != 0) return err;
    if (::rename(tmp.c_str(), to.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return err;
    }
    fsync_dir(dir_of(to));
    if (::unlink(from.c_str()) == 0) return 0;
    done = TMoved::source_kept;
    return errno;
}

bool same_contents(std::string_view a, std::string_view b) {
    const auto open_regular = [](std::string_view path, struct stat& st) {
        TIoError err = TIoError::none;
        TFd fd = open_fd(std::string(path), O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, err);
        if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) return TFd();
        return fd;
    };
    if (!is_plain_file(a) || !is_plain_file(b)) return false;
    struct stat sa{}, sb{};
    TFd fa = open_regular(a, sa);
    TFd fb = open_regular(b, sb);
    if (!fa || !fb || sa.st_size != sb.st_size) return false;
    std::vector<char> ba(65536), bb(65536);
    for (;;) {
        std::size_t na = 0, nb = 0;
        if (!ok(read_full(fa.get(), ba.data(), ba.size(), na)) ||
            !ok(read_full(fb.get(), bb.data(), bb.size(), nb)) || na != nb) {
            return false;
        }
        if (na == 0) return true;
        if (std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    }
}

bool changed_before(std::string_view a, std::string_view b) {
    struct stat sa{}, sb{};
    if (::stat(std::string(a).c_str(), &sa) != 0 || ::stat(std::string(b).c_str(), &sb) != 0)
        return false;
    if (sa.st_ctim.tv_sec != sb.st_ctim.tv_sec) return sa.st_ctim.tv_sec < sb.st_ctim.tv_sec;
    return sa.st_ctim.tv_nsec < sb.st_ctim.tv_nsec;
}

namespace {

// The writer's process id in a name "NAME.tmpPID_N"; 0 when the name is not
// of that form.
pid_t atomic_temp_pid(std::string_view name) {
    const std::size_t at = name.rfind(".tmp");
    if (at == std::string_view::npos || at == 0) return 0;
    const std::string_view rest = name.substr(at + 4);
    const std::size_t bar = rest.find('_');
    const auto digits = [](std::string_view t) {
        return !t.empty() && t.size() <= 9 && t.front() != '0' &&
               t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (bar == std::string_view::npos || !digits(rest.substr(0, bar)) ||
        !digits(rest.substr(bar + 1))) {
        return 0;
    }
    return static_cast<pid_t>(std::stol(std::string(rest.substr(0, bar))));
}

bool is_bare_number(std::string_view name) {
    return !name.empty() && name.size() <= 3 && name.front() != '0' &&
           name.find_first_not_of("0123456789") == std::string_view::npos;
}

// True when the regular file `path` (a link is not followed) carries no lock
// of any process on any of its bytes: no one has it open to write it.
// Removes the regular file `path` if no process holds a lock on any part of
// it: a write lock on the whole file is taken first, and the name removed
// while it is held, so that a writer that opened the file but has not
// locked it yet finds, once it has its lock, that the name is gone and
// takes another. True when the file was removed; `err` tells an unlink that
// failed.
bool remove_if_unlocked(const std::string& path, bool& unlink_failed) {
    unlink_failed = false;
    TIoError err = TIoError::none;
    TFd fd = open_fd(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW, 0, err);
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // to the end of any possible file
    if (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) return false;
    // Still the file that was locked under that name.
    struct stat now{};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        return false;
    if (::unlink(path.c_str()) != 0) {
        unlink_failed = true;
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> remove_stale_temps(std::string_view dir_sv, std::uint8_t kinds,
                                            std::vector<std::string>* failed) {
    std::vector<std::string> removed;
    std::string dir(dir_sv.empty() ? std::string_view(".") : dir_sv);
    if (dir.back() != '/') dir += '/';
    std::vector<std::string> stale;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            const std::string path = dir + std::string(name);
            struct stat st{};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if ((kinds & k_temps_atomic) != 0) {
                const pid_t pid = atomic_temp_pid(name);
                if (pid > 0 && pid != ::getpid() && process_gone(pid)) stale.push_back(path);
            }
            if ((kinds & k_temps_bare_number) != 0 && is_bare_number(name)) {
                bool unlink_failed = false;
                if (remove_if_unlocked(path, unlink_failed)) {
                    removed.push_back(path);
                } else if (unlink_failed && failed != nullptr) {
                    failed->push_back(path);
                }
            }
        }
        ::closedir(d);
    }
    for (const std::string& path : stale) {
        if (::unlink(path.c_str()) == 0) {
            removed.push_back(path);
        } else if (failed != nullptr) {
            failed->push_back(path);
        }
    }
    if (!removed.empty()) fsync_dir(dir_of(dir + "."));
    return removed;
}

TIoError TRunLock::acquire(const std::string& path) {
    if (fd_) return TIoError::none;
    TIoError err = TIoError::none;
    TFd fd = open_fd(path, O_RDWR | O_CREAT, 0644, err);
    if (!fd) return err;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file
    for (;;) {
        if (::fcntl(fd.get(), F_OFD_SETLK, &fl) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return TIoError::busy;
        return last_io_error();
    }
    fd_ = std::move(fd);
    return TIoError::none;
}

bool same_directory(std::string_view a, std::string_view b) {
    struct stat sa{}, sb{};
    if (::stat(std::string(a).c_str(), &sa) != 0 || ::stat(std::string(b).c_str(), &sb) != 0)
        return false;
    return S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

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

bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

std::string writable_directory_problem(std::string_view path) {
    const std::string p(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::string("names no directory (") + std::strerror(errno) + ")";
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    if (::access(p.c_str(), W_OK | X_OK) != 0) return "is not writable by this user";
    return {};
}

}  // namespace quilt::fsys

namespace quilt {

bool FILEEXIST(std::string_view FN) {
    // Checked without opening: opening a FIFO for reading would wait for a
    // writer, and a device such as /dev/zero is no file to read to its end.
    return fsys::is_regular_file(FN) && ::access(std::string(FN).c_str(), R_OK) == 0;
}

bool MOVEFILE(std::string_view ONAME, std::string_view NNAME) {
    const std::string from(ONAME), to(NNAME);
    if (FILEEXIST(to)) return false;
    int err = fsys::rename_noreplace(from, to);
    if (err == 0) return true;
    if (err != EXDEV) return false;
    // Another file system: copy, publish, and only then remove the source.
    if (!fsys::copy_publish(from, to)) return false;
    return ::unlink(from.c_str()) == 0;
}

bool DELFILE(std::string_view NAME) { return ::unlink(std::string(NAME).c_str()) == 0; }

}  // namespace quilt
