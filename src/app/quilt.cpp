#include "app/quilt.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "log/log.h"
#include "msgbase/shfile.h"
#include "util/fsys.h"
#include "util/strutil.h"
#include "util/generalp.h"

namespace quilt {

TIniFile INI;
std::unique_ptr<TCfg> CFG;
std::uint16_t LH = 0;
Text<40> SECNAME;
std::unique_ptr<TMsgBase> NM;
bool NMOPEN = false;
bool DOPROCESS = false;

namespace {
// Held from INIT to DONE, so that two runs of one segment never overlap.
fsys::TRunLock run_lock;
}  // namespace

std::string banner() { return std::string(NAME) + std::string(VERSION); }

void log_line(std::uint8_t level, std::string_view text) {
    LOGSETCURLEVEL(LH, level);
    LOGWRITELN(LH, text);
}

std::string quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

void SYNTAX() { std::cout << "Syntax: " << SHORTNAME << " <SectionName> [/P|/T]" << std::endl; }

namespace {

// quilt.cfg in the directory named by QUILT when it can be opened there,
// else quilt.cfg in the current directory.
std::string find_config() {
    std::string cfgname = LOWSTR(SHORTNAME) + ".cfg";
    const char* env = std::getenv(std::string(SHORTNAME).c_str());
    std::string candidate = std::string(env ? env : "") + "/" + cfgname;
    if (FILEEXIST(candidate)) return candidate;
    return cfgname;
}

// Upper-cased second character of the switch argument, or 0.
char switch_letter(int argc, char** argv) {
    if (argc < 3) return 0;
    std::string_view sw(argv[2]);
    if (sw.size() < 2) return 0;
    return UPSTR(sw.substr(1, 1))[0];
}

// QUILT_TRIES and QUILT_TRYDELAY override how often and how far apart a
// file held by another process is tried (150 times, 100 ms apart).
void read_retry_settings() {
    if (const char* t = std::getenv("QUILT_TRIES"); t && *t) {
        share::TRIES = static_cast<std::uint16_t>(number_or_zero(t));
    }
    if (const char* d = std::getenv("QUILT_TRYDELAY"); d && *d) {
        share::TRYDELAY = static_cast<std::uint16_t>(number_or_zero(d));
    }
}

}  // namespace

int INIT(int argc, char** argv) {
    std::cout << banner() << "\n" << std::endl;
    if (argc < 2) {
        SYNTAX();
        return 1;
    }
    SECNAME = std::string_view(argv[1]);

    INI.INIT(find_config());
    CFG = std::make_unique<TCfg>();
    if (!PARSECFG()) {
        CFG.reset();
        INI.DONE();
        return 2;
    }

    read_retry_settings();

    TDateTimeRec today;
    TODAY(today);
    const char sw = switch_letter(argc, argv);
    DOPROCESS = (sw == 'P' || today.DAYOFWEEK == CFG->PROCESSDAY) && sw != 'T';

    LH = OPENLOG(1, CFG->LOGFILE, SHORTNAME, banner());
    LOGSETSCRLEVEL(LH, 5);
    LOGSETLOGLEVEL(LH, CFG->LOGLEVEL);
    LOGSETCURLEVEL(LH, 4);
    LOGWRITELN(LH, "Section " + SECNAME.str());
    LOGSETCURLEVEL(LH, 1);

    // One run per segment at a time: a second run waits for the first, as
    // long as for any shared file, and then leaves everything to it.
    const std::string lock_path = CFG->MASTERDIR.str() + LOWSTR(SECNAME.view()) + ".lck";
    const TIoError locked = share::retry_while_busy([&] { return run_lock.acquire(lock_path); });
    if (!ok(locked)) {
        log_line(1, "Another run of section " + SECNAME.str() + " holds " + quoted(lock_path) +
                        (locked == TIoError::busy ? "" : std::string(": ") + io_error_text(locked)) +
                        "; this run ends");
        DONE();
        return 0;
    }
    return -1;
}

void DONE() {
    run_lock = fsys::TRunLock();
    CLOSELOG(LH);
    LH = 0;
    INI.DONE();
    CFG.reset();
}

}  // namespace quilt
