#pragma once
// Program-wide state and the three phases of a run.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/config.h"
#include "ini/inifile2.h"
#include "msgbase/msgbase.h"
#include "util/text.h"

namespace quilt {

inline constexpr std::string_view NAME = "Quillet";
inline constexpr std::string_view SHORTNAME = "QUILT";
inline constexpr std::string_view VERSION = "/2 0.9beta6";
// NAME directly followed by VERSION: the banner and every message's signature.
std::string banner();

extern TIniFile INI;
extern std::unique_ptr<TCfg> CFG;
extern std::uint16_t LH;         // log handle, 0 = no log
extern Text<40> SECNAME;
extern std::unique_ptr<TMsgBase> NM;  // the open netmail area, between OPENNM and CLOSENM
extern bool NMOPEN;              // an ERROR receipt is being composed in NM
extern bool DOPROCESS;           // the segment is compiled in this run
extern bool FORCE;               // /F: publish a segment the guard would hold back

// Exit codes of a run.
inline constexpr int k_exit_done = 0;        // everything the run set out to do was done
inline constexpr int k_exit_usage = 1;       // bad command line
inline constexpr int k_exit_config = 2;      // configuration unusable; nothing was touched
inline constexpr int k_exit_undone = 3;      // past start-up, but something was left undone

// A step the run set out to do and left undone (a receipt not written, an
// update not filed, a segment not published or not submitted, the log not
// writable, a coordinator's own data file unreadable): logged at level 1 and
// counted, so that the run ends with k_exit_undone.
void log_undone(std::string_view text);
// Counts a step left undone whose log line was written otherwise.
void note_undone();
std::uint32_t undone_count();

// Logs one line at the given level on LH.
void log_line(std::uint8_t level, std::string_view text);
// "\"" + path + "\"", as paths stand in log lines.
std::string quoted(std::string_view path);

extern bool QUIET;               // --quiet: the console shows only warnings and errors

// What the command line of a run asks for.
struct TCommandLine {
    std::string section;
    bool process = false;  // /P
    bool test = false;     // /T
    bool force = false;    // /F
    bool quiet = false;    // --quiet
};

// Exit code of a run that ends in INIT, or -1 to go on.
int INIT(const TCommandLine& cmd);
void RUN();
// Ends the run; returns its exit code.
int DONE();
void SYNTAX();
// quilt --check-config: the start-up checks of the configuration alone, every
// finding printed; 0 clean, 1 warnings only, 2 errors.
int CHECKCONFIG(const TCommandLine& cmd);

}  // namespace quilt
