#pragma once
// The configuration store: an INI file loaded whole into memory and answered
// from memory. The file is written back only when an entry was set to
// something new, and then as it was: every line keeps its bytes and the file
// its line ends, except the lines of the entries that changed and the new
// entries and sections.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace quilt {

struct TIniOption {
    Text<20> NAME;      // key as written, or ";" for a comment line
    Text<255> VALUE;
    Text<100> COMMENT;  // without its ";"
    std::uint32_t LINE = 0;  // line of the file it came from (from 1); 0 when set later
    bool edited = false;     // given another value or comment since loading
    TIniOption* PREVOPT = nullptr;
    std::unique_ptr<TIniOption> NEXTOPT;
};

struct TIniSection {
    Text<20> NAME;  // upper-cased; empty for entries before the first header
    std::uint32_t LINE = 0;  // line of its header; 0 without one or when made later
    std::unique_ptr<TIniOption> OPTIONS;
    TIniSection* PREVSEC = nullptr;
    std::unique_ptr<TIniSection> NEXTSEC;
};

// A line of the file that is neither blank, nor a section header, nor holds
// "=" or ";" (a stray word, "Updates /var/spool"): the store keeps nothing of
// it but where it stood.
struct TIniUnrecognised {
    std::uint32_t line = 0;  // from 1
    std::string section;     // NAME of the section it stood in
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
    // Sets an entry. Giving an entry the value (and comment) it has already
    // changes nothing.
    void WRITEENTRY(std::string_view SECTION, std::string_view KEY, std::string_view VALUE,
                    std::string_view COMMENT);
    // WRITEINI, then DELINI.
    void DONE();
    // Writes the store back when it was changed since loading (render()),
    // to a temporary file in the same directory that replaces the old file
    // only when complete; through a symbolic link the file it points to is
    // replaced. An unchanged store writes nothing, and a file that exists
    // but could not be read, or is read-only, is left as it is. Errors are
    // ignored.
    void WRITEINI();
    void DELINI();

    // True when WRITEENTRY or SETSECTION changed the store since it was
    // loaded: another value or comment, a new entry or a new section.
    bool changed() const { return changed_; }
    // True when the file is there but could not be read whole at INIT.
    bool read_failed() const { return source_ == TSource::unreadable; }
    // The lines of no recognised form, in file order.
    const std::vector<TIniUnrecognised>& unrecognised_lines() const { return unrecognised_; }

    // The file text WRITEINI writes: the file's lines as loaded, byte for
    // byte, with the lines of changed entries written anew ("KEY=VALUE", and
    // "  ;COMMENT" when there is one), new entries after the last entry of
    // their section and new sections at the end, all in the file's line-end
    // style (CR LF for a new file). Text after a 0x1A end byte stays after
    // it.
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
    // The line an entry that is new or changed is written as.
    std::string entry_line(const TIniOption& opt) const;

    // One line of the file as it was read: its bytes, uncut, and its line
    // end ("\r\n", "\n", "\r", or empty for a last line without one).
    struct TRawLine {
        std::string text;
        std::string end;
    };
    // Whether the file could be read at INIT: a file that is there but
    // could not be read is never written over.
    enum class TSource : std::uint8_t { none, loaded, absent, unreadable };

    std::unique_ptr<TIniSection> INITREE;
    TIniSection* AKTSEC = nullptr;
    TIniOption* AKTOPT = nullptr;
    // The file name as given, uncut; FILENAME shows at most 128 characters
    // of it, but reading and writing use the whole name.
    std::string path_;
    std::vector<TRawLine> raw_lines_;
    std::string tail_;  // from a 0x1A end byte to the end of the file
    std::string line_end_ = "\r\n";  // the file's first line end
    std::vector<TIniUnrecognised> unrecognised_;
    TSource source_ = TSource::none;
    bool changed_ = false;
};

}  // namespace quilt
