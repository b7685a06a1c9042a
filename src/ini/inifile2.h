#pragma once
// The configuration store: an INI file loaded whole into memory, answered
// from memory, and written back whole in a normalised layout when finished.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/text.h"

namespace quilt {

struct TIniOption {
    Text<20> NAME;      // key as written, or ";" for a comment line
    Text<255> VALUE;
    Text<100> COMMENT;  // without its ";"
    TIniOption* PREVOPT = nullptr;
    std::unique_ptr<TIniOption> NEXTOPT;
};

struct TIniSection {
    Text<20> NAME;  // upper-cased; empty for entries before the first header
    std::unique_ptr<TIniOption> OPTIONS;
    TIniSection* PREVSEC = nullptr;
    std::unique_ptr<TIniSection> NEXTSEC;
};

class TIniFile {
public:
    TIniFile() = default;
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;
    ~TIniFile();

    // Sets the file name and loads the file; a file that cannot be opened
    // leaves the store empty.
    void INIT(std::string_view FNAME);
    void READINI();
    std::uint16_t GETSECNUM(std::string_view SECTION);
    std::string READENTRY(std::string_view SECTION, std::string_view KEY);
    void SETSECTION(std::string_view SECTION);
    void RESETSEC();
    bool SETNEXTOPT();
    std::string RESECENNAME();
    std::string RESECENVALUE();
    void WRITEENTRY(std::string_view SECTION, std::string_view KEY, std::string_view VALUE,
                    std::string_view COMMENT);
    // WRITEINI, then DELINI.
    void DONE();
    // Writes the store back: to a temporary file in the same directory that
    // replaces the old file only when complete. An empty store writes nothing.
    // Errors are ignored.
    void WRITEINI();
    void DELINI();

    // The normalised file text WRITEINI would write (CR LF line ends).
    std::string render() const;
    // The first section, for reading the whole store in order (nil when
    // empty).
    const TIniSection* first_section() const { return INITREE.get(); }

    Text<128> FILENAME;
    char SEP = '=';
    std::uint8_t COMMENTPOS = 0;
    Text<20> NOTFOUND;

private:
    bool SEARCHSECTION(std::string_view SECTION);
    bool SEARCHOPTION(std::string_view KEY);

    std::unique_ptr<TIniSection> INITREE;
    TIniSection* AKTSEC = nullptr;
    TIniOption* AKTOPT = nullptr;
    // The file name as given, uncut; FILENAME shows at most 128 characters
    // of it, but reading and writing use the whole name.
    std::string path_;
};

}  // namespace quilt
