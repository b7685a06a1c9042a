// A small program for the tests of the fault-injection library: it makes
// one call of every kind the library counts, in a fixed order, in the
// directory given as its argument, and prints one line per call: the call's
// name and "ok" or the name of the error (ENOSPC, EIO, other).
//
//   open      a.txt (created)          write  "1" to it
//   write     "2" to it                pwrite "3" at offset 2
//   fsync     it                       ftruncate it to 2 bytes
//   close     it                       rename a.txt -> b.txt
//   renameat2 b.txt -> c.txt (through syscall)
//   fopen     d.txt                    fwrite "4"      fflush     fclose
//   open      skip.txt (created)       write "5" to it close
//   unlink    d.txt
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static void say(const char* call, int failed) {
    const char* what = "ok";
    if (failed) what = errno == ENOSPC ? "ENOSPC" : errno == EIO ? "EIO" : "other";
    printf("%s %s\n", call, what);
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc < 2 || chdir(argv[1]) != 0) return 2;
    int fd = open("a.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    say("open", fd < 0);
    say("write", write(fd, "1", 1) != 1);
    say("write", write(fd, "2", 1) != 1);
    say("pwrite", pwrite(fd, "3", 1, 2) != 1);
    say("fsync", fsync(fd) != 0);
    say("ftruncate", ftruncate(fd, 2) != 0);
    say("close", close(fd) != 0);
    say("rename", rename("a.txt", "b.txt") != 0);
    say("renameat2", syscall(SYS_renameat2, AT_FDCWD, "b.txt", AT_FDCWD, "c.txt", 0) != 0);
    FILE* f = fopen("d.txt", "wb");
    say("fopen", f == NULL);
    if (f != NULL) {
        say("fwrite", fwrite("4", 1, 1, f) != 1);
        say("fflush", fflush(f) != 0);
        say("fclose", fclose(f) != 0);
    }
    int skip = open("skip.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    say("open", skip < 0);
    say("write", write(skip, "5", 1) != 1);
    say("close", close(skip) != 0);
    say("unlink", unlink("d.txt") != 0);
    return 0;
}
