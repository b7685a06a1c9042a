// The receipts' share of the benchmark's floor: COUNT files of BYTES bytes
// each, written in one write and flushed to disk with fsync, one after the
// other, in one process (so that the floor holds no process starts).
//
//   quilt_floor_writes DIR COUNT BYTES
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/fd.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: quilt_floor_writes DIR COUNT BYTES\n");
        return 2;
    }
    const std::string dir = argv[1];
    const unsigned long count = std::strtoul(argv[2], nullptr, 10);
    const std::string data(std::strtoul(argv[3], nullptr, 10), 'x');
    for (unsigned long i = 1; i <= count; ++i) {
        const std::string path = dir + "/" + std::to_string(i) + ".msg";
        quilt::TIoError err = quilt::TIoError::none;
        quilt::TFd fd = quilt::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, err);
        if (fd) err = quilt::write_all(fd.get(), data.data(), data.size());
        if (quilt::ok(err)) err = quilt::sync_fd(fd.get());
        if (quilt::ok(err)) err = fd.close();
        if (!quilt::ok(err)) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), quilt::io_error_text(err));
            return 1;
        }
    }
    return 0;
}
