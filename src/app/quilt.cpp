#include "app/quilt.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/cfgcheck.h"
#include "app/netmail.h"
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
bool QUIET = false;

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
std::uint32_t undone_steps = 0;
}  // namespace

void note_undone() { ++undone_steps; }
std::uint32_t undone_count() { return undone_steps; }
void log_undone(std::string_view text) {
    log_line(1, text);
    note_undone();
}

std::string quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

void SYNTAX() { std::cerr << "Syntax: " << SHORTNAME << " <SectionName> [/P|/T]" << std::endl; }

namespace {

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The log went to standard error: its file could not be opened.
bool log_on_stderr = false;

// quilt.cfg in the directory named by QUILT when it is there, else quilt.cfg
// in the current directory. False, after a line on standard error saying
// what is wrong and where it looked, when there is none to read.
bool find_config(std::string& found) {
    const std::string cfgname = LOWSTR(SHORTNAME) + ".cfg";
    const char* env = std::getenv(std::string(SHORTNAME).c_str());
    const std::string folder = env ? env : "";
    if (!folder.empty() && path_exists(folder) && !fsys::is_directory(folder)) {
        std::cerr << "quilt: QUILT names the file \"" << folder
                  << "\"; it must name the folder that holds " << cfgname << std::endl;
        return false;
    }
    const std::string candidate = folder + "/" + cfgname;
    for (const std::string& path : {candidate, cfgname}) {
        if (FILEEXIST(path)) {
            found = path;
            return true;
        }
        if (path_exists(path)) {
            std::cerr << "quilt: cannot read \"" << path << "\": "
                      << (fsys::is_regular_file(path) ? "permission denied" : "not a regular file")
                      << std::endl;
            return false;
        }
    }
    std::cerr << "quilt: no configuration found: looked for \"" << candidate << "\" ("
              << (env == nullptr ? "QUILT is not set" : "the folder QUILT names") << ") and \""
              << cfgname << "\" in the current directory" << std::endl;
    return false;
}

// The folder of the configuration file, ending in "/", against which its
// relative paths are taken; empty when that is the current directory.
std::string config_folder(const std::string& config_path) {
    std::string dir = fsys::split_path(config_path).dir;
    if (dir.empty() || fsys::same_directory(dir, ".")) return {};
    return ADDDIRSEP(fsys::absolute_path(dir));
}

// Loads the configuration and checks it whole. False when it cannot be used.
bool load_config(const std::string& config_path, TCfgReport& report) {
    INI.INIT(config_path);
    CFG = std::make_unique<TCfg>();
    CFG->CFGDIR = config_folder(config_path);
    if (INI.read_failed()) {
        // Checking what little was read would only name keys as missing.
        report.error(0, "the file could not be read to its end");
        return false;
    }
    CHECKCFG(report);
    return report.errors() == 0;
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
    add(CFG->MASTERDIR.str(), fsys::k_temps_atomic);  // the pending submission's state file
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

int INIT(const TCommandLine& cmd) {
    QUIET = cmd.quiet;
    FORCE = cmd.force;
    if (!QUIET) std::cout << banner() << "\n" << std::endl;
    SECNAME = std::string_view(cmd.section);

    std::string config_path;
    if (!find_config(config_path)) return k_exit_config;
    TCfgReport report;
    const bool usable = load_config(config_path, report);
    // Nothing is written before the configuration is known to be usable:
    // no log, no lock, no write-back.
    report.print(std::cerr, config_path);
    if (!usable) {
        std::cerr << "quilt: " << report.errors() << (report.errors() == 1 ? " error" : " errors")
                  << " in the configuration; nothing was done" << std::endl;
        INI.DELINI();
        CFG.reset();
        return k_exit_config;
    }

    read_retry_settings();

    TDateTimeRec today;
    TODAY(today);
    DOPROCESS = (cmd.process || today.DAYOFWEEK == CFG->PROCESSDAY) && !cmd.test;

    LH = OPENLOG(1, CFG->LOGFILE, SHORTNAME, banner());
    if (LH == 0) {
        // The run goes on, and so does its record: on standard error.
        LH = OPENLOG_STDERR(1, SHORTNAME, banner());
        log_on_stderr = true;
        note_undone();
    }
    LOGSETSCRLEVEL(LH, QUIET ? 1 : 5);
    LOGSETLOGLEVEL(LH, CFG->LOGLEVEL);
    LOGSETCURLEVEL(LH, 4);
    LOGWRITELN(LH, "Section " + SECNAME.str());
    LOGSETCURLEVEL(LH, 1);
    if (log_on_stderr) log_line(1, "Could not open the log file " + quoted(CFG->LOGFILE.view()) +
                                       "; this run logs to standard error");

    // One run per segment at a time: a second run waits for the first, as
    // long as for any shared file, and then leaves everything to it.
    const std::string lock_path = CFG->MASTERDIR.str() + LOWSTR(SECNAME.view()) + ".lck";
    const TIoError locked = share::retry_while_busy([&] { return run_lock.acquire(lock_path); });
    if (!ok(locked)) {
        const std::string text = "Another run of section " + SECNAME.str() + " holds " +
                                 quoted(lock_path) +
                                 (locked == TIoError::busy ? "" : std::string(": ") + io_error_text(locked)) +
                                 "; this run ends";
        if (locked == TIoError::busy) {
            log_line(1, text);
        } else {
            log_undone(text);
        }
        return DONE();
    }
    remove_left_over_temps(config_path);
    RECOVERNM();
    return -1;
}

int DONE() {
    run_lock = fsys::TRunLock();
    const std::string log_name = CFG ? CFG->LOGFILE.str() : std::string();
    CLOSELOG(LH);
    LH = 0;
    INI.DONE();
    CFG.reset();
    const std::uint32_t undone = undone_count();
    if (undone == 0) return k_exit_done;
    std::cerr << "quilt: " << undone << (undone == 1 ? " step was" : " steps were")
              << " left undone; "
              << (log_on_stderr ? std::string("the lines above say which")
                                : "the log " + quoted(log_name) + " says which")
              << std::endl;
    return k_exit_undone;
}

int CHECKCONFIG(const TCommandLine& cmd) {
    SECNAME = std::string_view(cmd.section);
    std::string config_path;
    if (!find_config(config_path)) return k_exit_config;
    TCfgReport report;
    (void)load_config(config_path, report);
    report.print(std::cout, config_path);
    std::cout << config_path << ": [" << SECNAME.str() << "]: " << report.errors()
              << (report.errors() == 1 ? " error, " : " errors, ") << report.warnings()
              << (report.warnings() == 1 ? " warning" : " warnings") << std::endl;
    INI.DELINI();
    CFG.reset();
    if (report.errors() != 0) return k_exit_config;
    return report.warnings() != 0 ? 1 : k_exit_done;
}

}  // namespace quilt
