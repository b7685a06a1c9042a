// quilt: checks the nodelist updates of one segment, answers their senders,
// and on the process day compiles, submits and announces the segment; with
// --check, checks one update file for the coordinator of a part.
#include <iostream>
#include <string_view>

#include "app/check.h"
#include "app/quilt.h"

namespace {

void print_usage() {
    std::cout << quilt::banner() << "\n\n"
              << "Usage: quilt <SectionName> [/P|/T]\n"
              << "       quilt --check FILE [--standard classic|fts5000] [--allowflags LIST]\n"
              << "                          [--allowbaud LIST] [--entry Host,123]\n"
              << "  <SectionName>  the segment's section in quilt.cfg\n"
              << "  /P             compile the segment today, whatever the process day\n"
              << "  /T             check updates only; never compile in this run\n"
              << "  --check FILE   check one update (- for standard input) as the intake would;\n"
              << "                 no quilt.cfg needed (quilt --check --help for the switches)\n"
              << "quilt.cfg is read from the directory named by QUILT, else the current one.\n"
              << "Exit codes: 0 run done, 1 no section named, 2 configuration unusable;\n"
              << "with --check: 0 clean, 1 warnings only, 2 errors, 3 file unreadable, 64 usage.\n";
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
    // A check needs no configuration, so it is over before INIT.
    if (quilt::wants_check(argc, argv)) return quilt::run_check(argc, argv);
    int code = quilt::INIT(argc, argv);
    if (code >= 0) return code;
    quilt::RUN();
    quilt::DONE();
    return 0;
}
