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

// Logs one line at the given level on LH.
void log_line(std::uint8_t level, std::string_view text);
// "\"" + path + "\"", as paths stand in log lines.
std::string quoted(std::string_view path);

// Exit code of a run that ends in INIT, or -1 to go on.
int INIT(int argc, char** argv);
void RUN();
void DONE();
void SYNTAX();

}  // namespace quilt
