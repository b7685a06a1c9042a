// quilt: checks the nodelist updates of one segment, answers their senders,
// and on the process day compiles, submits and announces the segment.
#include <iostream>
#include <string_view>

#include "app/quilt.h"

namespace {

void print_usage() {
    std::cout << quilt::banner() << "\n\n"
              << "Usage: quilt <SectionName> [/P|/T]\n"
              << "  <SectionName>  the segment's section in quilt.cfg\n"
              << "  /P             compile the segment today, whatever the process day\n"
              << "  /T             check updates only; never compile in this run\n"
              << "quilt.cfg is read from the directory named by QUILT, else the current one.\n"
              << "Exit codes: 0 run done, 1 no section named, 2 configuration unusable.\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2) {
        std::string_view a(argv[1]);
        if (a == "-h" || a == "--help" || a == "--version") {
            print_usage();
            return 0;
        }
    }
    int code = quilt::INIT(argc, argv);
    if (code >= 0) return code;
    quilt::RUN();
    quilt::DONE();
    return 0;
}
