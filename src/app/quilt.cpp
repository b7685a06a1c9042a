#include "app/quilt.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "log/log.h"
#include "util/generalp.h"

namespace quilt {

TIniFile INI;
std::unique_ptr<TCfg> CFG;
std::uint16_t LH = 0;
Text<40> SECNAME;
std::unique_ptr<TMsgBase> NM;
bool NMOPEN = false;
bool DOPROCESS = false;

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
    return -1;
}

void DONE() {
    CLOSELOG(LH);
    LH = 0;
    INI.DONE();
    CFG.reset();
}

}  // namespace quilt
