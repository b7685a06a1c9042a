// A fault-injection library, loaded with LD_PRELOAD into the program under
// test. It stands in front of the C library's file calls, counts them by
// kind, and makes the Nth call of one kind fail with ENOSPC or EIO, or kills
// the process with SIGKILL just before that call.
//
// Environment:
//   FAULTINJ_PROGRAM  base name of the executable whose calls are counted
//                     ("quilt" when unset); in any other process (a wrapper
//                     such as faketime, the test runner) every call passes
//                     straight through and nothing is counted or reported
//   FAULTINJ_CALL     the kind whose Nth call fails: write, pwrite, rename,
//                     renameat2, fsync, open, close, ftruncate, unlink
//   FAULTINJ_N        N, counted from 1; unset or 0 counts only
//   FAULTINJ_MODE     enospc, eio or kill
//   FAULTINJ_STICKY   when "1", every call of the kind from the Nth on fails
//                     (a disk that stays full); otherwise only the Nth
//   FAULTINJ_PATH     when set, only calls on files whose path contains this
//                     text are counted (by name for open and rename, by the
//                     descriptor or stream opened under such a name for the
//                     others); the rest pass through uncounted
//   FAULTINJ_NOSYNC   when "1", an fsync that is not failed returns success
//                     without reaching the disk: a killed process leaves its
//                     written data in the page cache all the same, and the
//                     sweeps need not wait for the device
//   FAULTINJ_REPORT   a file to which the library appends one line
//                     "hit KIND N MODE" when the fault is injected and, when
//                     the process ends normally, one line
//                     "calls write=W pwrite=P ..." with the count of each kind
//
// Kinds and the calls counted under them:
//   write      write, writev; and on a stream other than stdin, stdout and
//              stderr: fwrite, fputs, fputc, putc, fflush (a stream's data
//              reaches write(2) inside the C library, out of reach here)
//   pwrite     pwrite, pwrite64
//   rename     rename, renameat
//   renameat2  renameat2, and syscall(SYS_renameat2, ...)
//   fsync      fsync, fdatasync
//   open       open, open64, openat, openat64, creat, creat64, the
//              fortified __open_2 family, fopen, fopen64
//   close      close; fclose on a stream other than the standard three
//   ftruncate  ftruncate, ftruncate64
//   unlink     unlink, unlinkat (by name, like open)
//
// An injected failure does not perform the call, except close and fclose,
// which release the descriptor first as Linux does when close fails.
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum kind { K_WRITE, K_PWRITE, K_RENAME, K_RENAMEAT2, K_FSYNC, K_OPEN, K_CLOSE, K_FTRUNCATE, K_UNLINK, K_COUNT };

static const char* const kind_names[K_COUNT] = {"write", "pwrite", "rename",    "renameat2", "fsync",
                                                "open",  "close",  "ftruncate", "unlink"};

enum mode { M_ENOSPC, M_EIO, M_KILL };
static const char* const mode_names[] = {"enospc", "eio", "kill"};

static struct {
    int initialised;
    int active;  // this is the process under test
    int target;  // the kind to fail, or -1
    unsigned long n;
    int mode;
    int sticky;
    int nosync;
    char path[PATH_MAX];  // only files whose path holds this, when not empty
    char report[PATH_MAX];
    unsigned long count[K_COUNT];
} fi = {0, 0, -1, 0, M_ENOSPC, 0, 0, "", "", {0}};

// Descriptors opened under a name that FAULTINJ_PATH selects.
enum { k_max_tracked = 4096 };
static unsigned char tracked[k_max_tracked];

// ---- The real calls ---------------------------------------------------------

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned);
typedef long (*syscall_fn)(long, ...);
typedef int (*fd_fn)(int);
typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*creat_fn)(const char*, mode_t);
typedef int (*open2_fn)(const char*, int);
typedef int (*openat2_fn)(int, const char*, int);
typedef int (*ftruncate_fn)(int, off_t);
typedef int (*unlink_fn)(const char*);
typedef int (*unlinkat_fn)(int, const char*, int);
typedef FILE* (*fopen_fn)(const char*, const char*);
typedef size_t (*fwrite_fn)(const void*, size_t, size_t, FILE*);
typedef int (*fputs_fn)(const char*, FILE*);
typedef int (*fputc_fn)(int, FILE*);
typedef int (*stream_fn)(FILE*);

// The next definition of `name` after this library: the C library's own.
// Without it nothing can go on.
static void* real(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (f == NULL) abort();
    return f;
}

// The real function `name` of type `type`, looked up once per call site.
#define REAL(type, name)                                   \
    ({                                                     \
        static type real_fn_;                              \
        if (real_fn_ == NULL) real_fn_ = (type)real(#name); \
        real_fn_;                                          \
    })

// ---- Set-up and report ------------------------------------------------------

static const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static void append_report(const char* line) {
    if (!fi.report[0]) return;
    int fd = REAL(open_fn, open)(fi.report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!REAL(write_fn, write)(fd, line, strlen(line));
    (void)REAL(fd_fn, close)(fd);
}

static void set_up(void) {
    if (fi.initialised) return;
    fi.initialised = 1;
    const char* want = getenv("FAULTINJ_PROGRAM");
    if (want == NULL || *want == '\0') want = "quilt";
    char exe[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) return;
    exe[len] = '\0';
    if (strcmp(base_name(exe), want) != 0) return;
    fi.active = 1;

    const char* call = getenv("FAULTINJ_CALL");
    const char* n = getenv("FAULTINJ_N");
    const char* mode = getenv("FAULTINJ_MODE");
    const char* sticky = getenv("FAULTINJ_STICKY");
    const char* report = getenv("FAULTINJ_REPORT");
    const char* path = getenv("FAULTINJ_PATH");
    const char* nosync = getenv("FAULTINJ_NOSYNC");
    if (report && strlen(report) < sizeof fi.report) strcpy(fi.report, report);
    if (path && strlen(path) < sizeof fi.path) strcpy(fi.path, path);
    fi.nosync = nosync != NULL && strcmp(nosync, "1") == 0;
    if (call) {
        for (int k = 0; k < K_COUNT; ++k) {
            if (strcmp(call, kind_names[k]) == 0) fi.target = k;
        }
    }
    if (n) fi.n = strtoul(n, NULL, 10);
    if (mode) {
        for (int m = 0; m <= M_KILL; ++m) {
            if (strcmp(mode, mode_names[m]) == 0) fi.mode = m;
        }
    }
    fi.sticky = sticky != NULL && strcmp(sticky, "1") == 0;
}

__attribute__((constructor)) static void on_load(void) { set_up(); }

__attribute__((destructor)) static void on_unload(void) {
    if (!fi.active) return;
    char line[512];
    int at = snprintf(line, sizeof line, "calls");
    for (int k = 0; k < K_COUNT && at > 0 && (size_t)at < sizeof line; ++k) {
        at += snprintf(line + at, sizeof line - (size_t)at, " %s=%lu", kind_names[k], fi.count[k]);
    }
    if (at > 0 && (size_t)at < sizeof line - 1) {
        line[at] = '\n';
        line[at + 1] = '\0';
        append_report(line);
    }
}

static int selects_name(const char* name) {
    return fi.path[0] == '\0' || (name != NULL && strstr(name, fi.path) != NULL);
}

static int selects_fd(int fd) {
    if (fi.path[0] == '\0') return 1;
    return fd >= 0 && fd < k_max_tracked && tracked[fd];
}

// Remembers whether the descriptor `fd`, just opened under `name`, is one
// whose calls count.
static void note_open(int fd, const char* name) {
    if (fd >= 0 && fd < k_max_tracked) tracked[fd] = fi.path[0] != '\0' && selects_name(name);
}

static void note_close(int fd) {
    if (fd >= 0 && fd < k_max_tracked) tracked[fd] = 0;
}

// Counts one call of `k`; true when this call is to fail (errno is then set).
// In kill mode the process ends here.
static int inject(enum kind k) {
    set_up();
    if (!fi.active) return 0;
    unsigned long nth = ++fi.count[k];
    if ((int)k != fi.target || fi.n == 0) return 0;
    if (nth != fi.n && !(fi.sticky && nth > fi.n)) return 0;
    if (nth == fi.n) {
        char line[128];
        snprintf(line, sizeof line, "hit %s %lu %s\n", kind_names[k], nth, mode_names[fi.mode]);
        append_report(line);
    }
    if (fi.mode == M_KILL) {
        kill(getpid(), SIGKILL);
        for (;;) pause();
    }
    errno = fi.mode == M_EIO ? EIO : ENOSPC;
    return 1;
}

// The standard streams are the console, not files of the program.
static int is_file_stream(FILE* stream) { return stream != NULL && fileno(stream) > 2; }

static int counts_stream(FILE* stream) { return is_file_stream(stream) && selects_fd(fileno(stream)); }

static void mark_stream_error(FILE* stream) {
#ifdef _IO_ERR_SEEN
    stream->_flags |= _IO_ERR_SEEN;
#else
    (void)stream;
#endif
}

// ---- write ------------------------------------------------------------------

ssize_t write(int fd, const void* buf, size_t len) {
    if (selects_fd(fd) && inject(K_WRITE)) return -1;
    return REAL(write_fn, write)(fd, buf, len);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
    if (selects_fd(fd) && inject(K_WRITE)) return -1;
    return REAL(writev_fn, writev)(fd, iov, count);
}

size_t fwrite(const void* data, size_t size, size_t n, FILE* stream) {
    if (counts_stream(stream) && inject(K_WRITE)) {
        mark_stream_error(stream);
        return 0;
    }
    return REAL(fwrite_fn, fwrite)(data, size, n, stream);
}

int fputs(const char* text, FILE* stream) {
    if (counts_stream(stream) && inject(K_WRITE)) {
        mark_stream_error(stream);
        return EOF;
    }
    return REAL(fputs_fn, fputs)(text, stream);
}

int fputc(int c, FILE* stream) {
    if (counts_stream(stream) && inject(K_WRITE)) {
        mark_stream_error(stream);
        return EOF;
    }
    return REAL(fputc_fn, fputc)(c, stream);
}

int putc(int c, FILE* stream) {
    if (counts_stream(stream) && inject(K_WRITE)) {
        mark_stream_error(stream);
        return EOF;
    }
    return REAL(fputc_fn, putc)(c, stream);
}

int fflush(FILE* stream) {
    if (counts_stream(stream) && inject(K_WRITE)) {
        mark_stream_error(stream);
        return EOF;
    }
    return REAL(stream_fn, fflush)(stream);
}

// ---- pwrite -----------------------------------------------------------------

ssize_t pwrite(int fd, const void* buf, size_t len, off_t at) {
    if (selects_fd(fd) && inject(K_PWRITE)) return -1;
    return REAL(pwrite_fn, pwrite)(fd, buf, len, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t len, off_t at) {
    if (selects_fd(fd) && inject(K_PWRITE)) return -1;
    return REAL(pwrite_fn, pwrite64)(fd, buf, len, at);
}

// ---- rename and renameat2 ---------------------------------------------------

static int selects_rename(const char* from, const char* to) { return selects_name(from) || selects_name(to); }

int rename(const char* from, const char* to) {
    if (selects_rename(from, to) && inject(K_RENAME)) return -1;
    return REAL(rename_fn, rename)(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (selects_rename(from, to) && inject(K_RENAME)) return -1;
    return REAL(renameat_fn, renameat)(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (selects_rename(from, to) && inject(K_RENAMEAT2)) return -1;
    return REAL(renameat2_fn, renameat2)(from_dir, from, to_dir, to, flags);
}

// Programs reach renameat2 through syscall() where the C library lacks it;
// every other system call passes through unchanged.
long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
#ifdef SYS_renameat2
    if (number == SYS_renameat2 && selects_rename((const char*)a[1], (const char*)a[3]) &&
        inject(K_RENAMEAT2)) {
        return -1;
    }
#endif
    return REAL(syscall_fn, syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// ---- fsync ------------------------------------------------------------------

static int do_sync(int fd, int data_only) {
    if (selects_fd(fd) && inject(K_FSYNC)) return -1;
    set_up();
    if (fi.active && fi.nosync) return 0;
    return data_only ? REAL(fd_fn, fdatasync)(fd) : REAL(fd_fn, fsync)(fd);
}

int fsync(int fd) { return do_sync(fd, 0); }

int fdatasync(int fd) { return do_sync(fd, 1); }

// ---- open -------------------------------------------------------------------

static mode_t mode_arg(int flags, va_list ap) {
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return (mode_t)va_arg(ap, unsigned);
    return 0;
}

// Counts an open of `path` and fails it when its turn has come; otherwise
// `fd` is what the real call gave, noted for the calls on it.
#define OPEN_BODY(path, real_call)                        \
    do {                                                  \
        if (selects_name(path) && inject(K_OPEN)) return -1; \
        int fd_ = (real_call);                            \
        note_open(fd_, path);                             \
        return fd_;                                       \
    } while (0)

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    OPEN_BODY(path, REAL(open_fn, open)(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    OPEN_BODY(path, REAL(open_fn, open64)(path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    OPEN_BODY(path, REAL(openat_fn, openat)(dir, path, flags, mode));
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    OPEN_BODY(path, REAL(openat_fn, openat64)(dir, path, flags, mode));
}

int creat(const char* path, mode_t mode) { OPEN_BODY(path, REAL(creat_fn, creat)(path, mode)); }

int creat64(const char* path, mode_t mode) { OPEN_BODY(path, REAL(creat_fn, creat64)(path, mode)); }

int __open_2(const char* path, int flags) { OPEN_BODY(path, REAL(open2_fn, __open_2)(path, flags)); }

int __open64_2(const char* path, int flags) { OPEN_BODY(path, REAL(open2_fn, __open64_2)(path, flags)); }

int __openat_2(int dir, const char* path, int flags) {
    OPEN_BODY(path, REAL(openat2_fn, __openat_2)(dir, path, flags));
}

int __openat64_2(int dir, const char* path, int flags) {
    OPEN_BODY(path, REAL(openat2_fn, __openat64_2)(dir, path, flags));
}

static FILE* open_stream(const char* path, const char* how, fopen_fn real_fopen) {
    if (selects_name(path) && inject(K_OPEN)) return NULL;
    FILE* f = real_fopen(path, how);
    if (f != NULL) note_open(fileno(f), path);
    return f;
}

FILE* fopen(const char* path, const char* how) { return open_stream(path, how, REAL(fopen_fn, fopen)); }

FILE* fopen64(const char* path, const char* how) { return open_stream(path, how, REAL(fopen_fn, fopen64)); }

// ---- close ------------------------------------------------------------------

int close(int fd) {
    int fail = selects_fd(fd) && inject(K_CLOSE);
    int err = errno;
    note_close(fd);
    int rc = REAL(fd_fn, close)(fd);
    if (!fail) return rc;
    errno = err;
    return -1;
}

int fclose(FILE* stream) {
    int fail = counts_stream(stream) && inject(K_CLOSE);
    int err = errno;
    if (stream != NULL) note_close(fileno(stream));
    int rc = REAL(stream_fn, fclose)(stream);
    if (!fail) return rc;
    errno = err;
    return EOF;
}

// ---- ftruncate --------------------------------------------------------------

int ftruncate(int fd, off_t size) {
    if (selects_fd(fd) && inject(K_FTRUNCATE)) return -1;
    return REAL(ftruncate_fn, ftruncate)(fd, size);
}

int ftruncate64(int fd, off_t size) {
    if (selects_fd(fd) && inject(K_FTRUNCATE)) return -1;
    return REAL(ftruncate_fn, ftruncate64)(fd, size);
}

// ---- unlink -----------------------------------------------------------------

int unlink(const char* path) {
    if (selects_name(path) && inject(K_UNLINK)) return -1;
    return REAL(unlink_fn, unlink)(path);
}

int unlinkat(int dir, const char* path, int flags) {
    if (selects_name(path) && inject(K_UNLINK)) return -1;
    return REAL(unlinkat_fn, unlinkat)(dir, path, flags);
}
