// quilt: checks the nodelist updates of one segment, answers their senders,
// and on the process day compiles, submits and announces the segment; with
// --check, checks one update file for the coordinator of a part; with
// --check-config, checks the configuration of a segment.
#include <iostream>
#include <string_view>

#include "app/check.h"
#include "app/quilt.h"

namespace {

// Prints the four command forms; help sends them to standard output and usage_error to standard
// error.
void print_usage(std::ostream& out) {
    out << "Usage: quilt <SectionName> [/P|/T] [/F] [--quiet]\n"
        << "       quilt --check-config <SectionName>\n"
        << "       quilt --check FILE [--standard classic|fts5000] [--allowflags LIST]\n"
        << "                          [--allowbaud LIST] [--entry Host,123]\n";
}

void print_help() {
    std::cout << quilt::banner() << "\n\n";
    print_usage(std::cout);
    std::cout
        << "  <SectionName>  the segment's section in quilt.cfg\n"
        << "  /P             compile the segment today, whatever the process day\n"
        << "  /T             check updates only; never compile in this run\n"
        << "  /F             publish the segment even where it would lose a part or shrink\n"
        << "                 by more than MaxShrink percent\n"
        << "  --quiet        print only warnings and errors (for cron)\n"
        << "  --check-config <SectionName>\n"
        << "                 check the configuration only; touches nothing\n"
        << "  --check FILE   check one update (- for standard input) as the intake would;\n"
        << "                 no quilt.cfg needed (quilt --check --help for the switches)\n"
        << "  --version      print the version\n"
        << "quilt.cfg is read from the directory named by QUILT, else the current one;\n"
        << "relative paths in it are taken from its own folder.\n"
        << "Exit codes: 0 run done, 1 bad command line, 2 configuration unusable (nothing\n"
        << "touched), 3 something was left undone (the log says what);\n"
        << "with --check-config: 0 clean, 1 warnings only, 2 errors;\n"
        << "with --check: 0 clean, 1 warnings only, 2 errors, 3 file unreadable, 64 usage.\n";
}

// Reports `text` and the usage on standard error and returns the usage exit code, so that each
// caller can simply return its result from main.
int usage_error(std::string_view text) {
    std::cerr << "quilt: " << text << "\n";
    print_usage(std::cerr);
    std::cerr << "(quilt --help for more)" << std::endl;
    return quilt::k_exit_usage;
}

// Compares case-insensitively by upper-casing only `arg`, so `sw` must be written in upper case:
// "-t" matches "-T", while a lower-case `sw` would match nothing.
bool same_switch(std::string_view arg, std::string_view sw) {
    if (arg.size() != sw.size()) return false;
    for (std::size_t i = 0; i < arg.size(); ++i) {
        // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative
        // values.
        if (std::toupper(static_cast<unsigned char>(arg[i])) != sw[i]) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool version = false;
    // A first pass looks only for help and version, and it stops at the first --check, so that
    // "quilt --check --help" is left to run_check. Help returns at once; --version wins only when
    // no help follows it.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a(argv[i]);
        if (a == "--check" || a.substr(0, 8) == "--check=") break;  // the check reads its own
        if (a == "-h" || a == "--help") {
            print_help();
            return 0;
        }
        if (a == "--version") version = true;
    }
    if (version) {
        std::cout << quilt::banner() << std::endl;
        return 0;
    }
    // A check needs no configuration, so it is over before INIT.
    if (quilt::wants_check(argc, argv)) return quilt::run_check(argc, argv);

    quilt::TCommandLine cmd;
    bool check_config = false;
    // The second pass reads /P, /T and /F in either case, with either a slash or a dash, but takes
    // --quiet and --check-config only as written. Any other argument starting with '/' or '-' is
    // refused, so a section name cannot begin with one. The first bare word becomes the section,
    // and a second bare word is an error.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a(argv[i]);
        if (a == "--quiet") {
            cmd.quiet = true;
        } else if (a == "--check-config") {
            check_config = true;
        } else if (same_switch(a, "/P") || same_switch(a, "-P")) {
            cmd.process = true;
        } else if (same_switch(a, "/T") || same_switch(a, "-T")) {
            cmd.test = true;
        } else if (same_switch(a, "/F") || same_switch(a, "-F")) {
            cmd.force = true;
        } else if (!a.empty() && (a.front() == '/' || a.front() == '-')) {
            return usage_error("unknown switch \"" + std::string(a) + "\"");
        } else if (cmd.section.empty()) {
            cmd.section = a;
        } else {
            return usage_error("one section name only; \"" + std::string(a) + "\" is one too many");
        }
    }
    // This runs before the --check-config branch, so /P with /T is reported as this conflict even
    // there.
    if (cmd.process && cmd.test) return usage_error("/P and /T exclude each other");
    if (check_config) {
        if (cmd.section.empty()) return usage_error("--check-config needs a section name");
        if (cmd.process || cmd.test || cmd.force) {
            return usage_error("--check-config runs nothing: /P, /T and /F do not go with it");
        }
        return quilt::CHECKCONFIG(cmd);
    }
    // With no section, the banner (left out under --quiet) and SYNTAX are shown, and the usage
    // code is returned.
    if (cmd.section.empty()) {
        if (!cmd.quiet) std::cout << quilt::banner() << "\n" << std::endl;
        quilt::SYNTAX();
        return quilt::k_exit_usage;
    }
    // A non-negative result from INIT ends the program with that code before RUN; a negative one
    // lets the run go on, and DONE then gives the final code.
    int code = quilt::INIT(cmd);
    if (code >= 0) return code;
    quilt::RUN();
    return quilt::DONE();
}
