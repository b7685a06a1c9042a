#pragma once
// The log writer: up to 255 logs open at once, each addressed by its slot
// number (the handle, 1..255; 0 stands for no log and every operation on it
// does nothing). Lines are time-stamped in one of four styles and go to the
// file and to the console by their level.
#include <cstdint>
#include <string_view>

namespace quilt {

// Opens (appends to, or creates) the log file and writes the begin line.
// Lines end with LF. Returns the handle, or 0 (after a line on standard
// error) when every slot is in use or the file cannot be opened or created
// or is not a regular file.
std::uint8_t OPENLOG(std::uint8_t LOGTYPE, std::string_view LOGNAME, std::string_view PROGID,
                     std::string_view BANNER);
// A log with no file: every line the file would get goes to standard error
// instead (and is not echoed to the console a second time). For a run whose
// log file cannot be opened.
std::uint8_t OPENLOG_STDERR(std::uint8_t LOGTYPE, std::string_view PROGID, std::string_view BANNER);
// True for a log opened by OPENLOG_STDERR.
bool LOGTOSTDERR(std::uint16_t HANDLE);
void LOGWRITELN(std::uint16_t HANDLE, std::string_view TOWRITE);
void LOGSETCURLEVEL(std::uint16_t HANDLE, std::uint8_t NEWLEVEL);
void LOGSETLOGLEVEL(std::uint16_t HANDLE, std::uint8_t NEWLEVEL);
void LOGSETSCRLEVEL(std::uint16_t HANDLE, std::uint8_t NEWLEVEL);
// Writes the end line (styles 1 and 4), closes the file and frees the slot.
void CLOSELOG(std::uint16_t HANDLE);

}  // namespace quilt
