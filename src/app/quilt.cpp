#include "app/quilt.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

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
bool FORCE = false;

namespace {
// Held from INIT to DONE, so that two runs of one segment never overlap.
fsys::TRunLock run_lock;
}  // namespace

std::string banner() { return std::string(NAME) + std::string(VERSION); }

void log_line(std::uint8_t level, std::string_view text) {
    LOGSETCURLEVEL(LH, level);
    LOGWRITELN(LH, text);
}

namespace {
std::uint32_t undone = 0;
}  // namespace

void note_undone() { ++undone; }
std::uint32_t undone_count() { return undone; }
void log_undone(std::string_view text) {
    log_line(1, text);
    note_undone();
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

// The directory a file is replaced in: that of the file a symbolic link
// points to, as fsys::write_file_atomic writes there.
std::string replacing_dir(const std::string& path) {
    std::string target = path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    return fsys::split_path(target).dir;
}

// Removes the temporary files that runs killed or crashed left: those of the
// files replaced whole (the segment and what goes with it, quilt.cfg, the
// batch file, updates copied across file systems) and the unfinished
// messages of a stored-message netmail area. Only names of our own pattern
// whose writer is gone are touched.
void remove_left_over_temps(const std::string& config_path) {
    struct TDirKinds {
        std::string dir;
        std::uint8_t kinds;
    };
    std::vector<TDirKinds> dirs;
    const auto add = [&](std::string dir, std::uint8_t kinds) {
        if (dir.empty()) dir = "./";
        for (TDirKinds& d : dirs) {
            if (fsys::same_directory(d.dir, dir)) {
                d.kinds = static_cast<std::uint8_t>(d.kinds | kinds);
                return;
            }
        }
        dirs.push_back({std::move(dir), kinds});
    };
    add(replacing_dir(config_path), fsys::k_temps_atomic);
    add(CFG->OUTPATH.str(), fsys::k_temps_atomic);
    add(CFG->UPDATEDIR.str(), fsys::k_temps_atomic);
    add(CFG->BADDIR.str(), fsys::k_temps_atomic);
    if (!CFG->CREATEBATCH.empty()) add(replacing_dir(CFG->CREATEBATCH.str()), fsys::k_temps_atomic);
    const std::string_view netmail = CFG->NETMAIL.view();
    if (!netmail.empty() && (netmail.front() == 'F' || netmail.front() == 'f')) {
        add(ADDDIRSEP(netmail.substr(1)), fsys::k_temps_bare_number);
    }
    for (const TDirKinds& d : dirs) {
        if (!fsys::is_directory(d.dir)) continue;
        std::vector<std::string> failed;
        for (const std::string& path : fsys::remove_stale_temps(d.dir, d.kinds, &failed)) {
            log_line(2, "Removed " + quoted(path) + ", left by a run that ended early");
        }
        for (const std::string& path : failed) {
            log_line(1, "Could not delete " + quoted(path) + ", left by a run that ended early");
        }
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

    const std::string config_path = find_config();
    INI.INIT(config_path);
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
    remove_left_over_temps(config_path);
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
