// The configuration store: lookups, the cursor and setting entries. Loading
// and writing back live in ini_readwrite.cpp.
#include "ini/inifile2.h"

#include "util/generalp.h"

namespace quilt {

namespace {

// The name ";" marks a comment line, and also the marker entry that SETSECTION adds; lookups,
// counts and the cursor skip every such entry.
bool is_comment(const TIniOption* opt) { return opt->NAME.view() == ";"; }

// Names match without regard to case, as UPSTR gives both sides; section names are also stored
// upper-cased.
bool same_name(std::string_view a, std::string_view b) { return UPSTR(a) == UPSTR(b); }

// Null for an empty list.
TIniSection* last_section(TIniSection* sec) {
    while (sec != nullptr && sec->NEXTSEC) sec = sec->NEXTSEC.get();
    return sec;
}

// `sec` must not be null; an empty section gives null.
TIniOption* last_option(TIniSection* sec) {
    TIniOption* opt = sec->OPTIONS.get();
    while (opt != nullptr && opt->NEXTOPT) opt = opt->NEXTOPT.get();
    return opt;
}

// Appends `opt` at the end of the section's entries and returns it.
TIniOption* append_option(TIniSection* sec, std::unique_ptr<TIniOption> opt) {
    // PREVOPT is a plain back pointer while NEXTOPT owns the next entry, so `last` stays valid
    // after the move.
    TIniOption* last = last_option(sec);
    opt->PREVOPT = last;
    TIniOption* raw = opt.get();
    if (last == nullptr) {
        sec->OPTIONS = std::move(opt);
    } else {
        last->NEXTOPT = std::move(opt);
    }
    return raw;
}

// Appends an empty section named `name` (upper-cased) at the end of the list
// that `tree` heads and returns it.
TIniSection* append_section(std::unique_ptr<TIniSection>& tree, std::string_view name) {
    auto sec = std::make_unique<TIniSection>();
    sec->NAME = UPSTR(name);
    TIniSection* last = last_section(tree.get());
    sec->PREVSEC = last;
    TIniSection* raw = sec.get();
    if (last == nullptr) {
        tree = std::move(sec);
    } else {
        last->NEXTSEC = std::move(sec);
    }
    return raw;
}

}  // namespace

// Frees without writing back; changes reach the file only through DONE or WRITEINI.
TIniFile::~TIniFile() { DELINI(); }

// DELINI runs first so nothing from an earlier file can be written over the new one.
void TIniFile::INIT(std::string_view FNAME) {
    DELINI();
    path_ = std::string(FNAME);
    FILENAME = FNAME;
    SEP = '=';
    NOTFOUND = "";
    COMMENTPOS = 0;
    READINI();
}

bool TIniFile::SEARCHSECTION(std::string_view SECTION) {
    if (!INITREE) return false;
    // The current section is checked before the walk, so repeated lookups of one section cost no
    // scan.
    if (AKTSEC != nullptr && same_name(AKTSEC->NAME.view(), SECTION)) return true;
    for (TIniSection* sec = INITREE.get(); sec != nullptr; sec = sec->NEXTSEC.get()) {
        if (same_name(sec->NAME.view(), SECTION)) {
            AKTSEC = sec;
            return true;
        }
    }
    // On a miss the cursor is left on the last section, not cleared; an empty store leaves it
    // untouched.
    AKTSEC = last_section(INITREE.get());
    return false;
}

bool TIniFile::SEARCHOPTION(std::string_view KEY) {
    if (AKTSEC == nullptr) {
        AKTOPT = nullptr;
        return false;
    }
    for (TIniOption* opt = AKTSEC->OPTIONS.get(); opt != nullptr; opt = opt->NEXTOPT.get()) {
        if (!is_comment(opt) && same_name(opt->NAME.view(), KEY)) {
            AKTOPT = opt;
            return true;
        }
    }
    // On a miss the cursor rests on the section's last entry, which is null when the section has
    // none.
    AKTOPT = last_option(AKTSEC);
    return false;
}

std::uint16_t TIniFile::GETSECNUM(std::string_view SECTION) {
    // A missing section and a section with no entries both give 0.
    if (!SEARCHSECTION(SECTION)) return 0;
    std::uint16_t count = 0;
    for (TIniOption* opt = AKTSEC->OPTIONS.get(); opt != nullptr; opt = opt->NEXTOPT.get()) {
        if (!is_comment(opt)) ++count;
    }
    return count;
}

std::string TIniFile::READENTRY(std::string_view SECTION, std::string_view KEY) {
    if (SEARCHSECTION(SECTION) && SEARCHOPTION(KEY)) return AKTOPT->VALUE.str();
    // Also when the section is missing, in which case AKTSEC has moved to the last section.
    return NOTFOUND.str();
}

void TIniFile::SETSECTION(std::string_view SECTION) {
    if (!SEARCHSECTION(SECTION)) {
        // A new section gets one comment entry with no text, written back as a lone ";" line.
        AKTSEC = append_section(INITREE, SECTION);
        auto marker = std::make_unique<TIniOption>();
        marker->NAME = ";";
        append_option(AKTSEC, std::move(marker));
        changed_ = true;
    }
    RESETSEC();
}

void TIniFile::RESETSEC() {
    AKTOPT = AKTSEC != nullptr ? AKTSEC->OPTIONS.get() : nullptr;
    // If every entry is a comment, the cursor ends on the last one.
    if (AKTOPT != nullptr && is_comment(AKTOPT)) SETNEXTOPT();
}

bool TIniFile::SETNEXTOPT() {
    if (AKTOPT == nullptr || !AKTOPT->NEXTOPT) return false;
    do {
        AKTOPT = AKTOPT->NEXTOPT.get();
    } while (is_comment(AKTOPT) && AKTOPT->NEXTOPT);
    // False also when the walk stopped on a trailing comment: from B in "A, B, ;" the cursor moves
    // to ";" and the result is false.
    return !(is_comment(AKTOPT) && !AKTOPT->NEXTOPT);
}

std::string TIniFile::RESECENNAME() {
    return AKTOPT != nullptr ? AKTOPT->NAME.str() : NOTFOUND.str();
}

std::string TIniFile::RESECENVALUE() {
    return AKTOPT != nullptr ? AKTOPT->VALUE.str() : NOTFOUND.str();
}

void TIniFile::WRITEENTRY(std::string_view SECTION, std::string_view KEY, std::string_view VALUE,
                          std::string_view COMMENT) {
    auto make_entry = [&] {
        auto opt = std::make_unique<TIniOption>();
        opt->NAME = KEY;
        opt->VALUE = VALUE;
        opt->COMMENT = COMMENT;
        return opt;
    };
    // Entries added here have no LINE, so the write-back places them after their section's last
    // entry, or at the file's end for a new section.
    if (!SEARCHSECTION(SECTION)) {
        AKTSEC = append_section(INITREE, SECTION);
        AKTOPT = append_option(AKTSEC, make_entry());
        changed_ = true;
        return;
    }
    if (!SEARCHOPTION(KEY)) {
        AKTOPT = append_option(AKTSEC, make_entry());
        changed_ = true;
        return;
    }
    // Compared as the fields keep them: a value cut to the same 255
    // characters is the same value.
    const Text<255> value(VALUE);
    // An empty COMMENT keeps the existing comment rather than clearing it.
    const bool new_comment = !COMMENT.empty() && !(AKTOPT->COMMENT == Text<100>(COMMENT));
    // An unchanged entry sets nothing, so setting the same value again leaves the file unwritten.
    if (AKTOPT->VALUE == value && !new_comment) return;
    AKTOPT->VALUE = value;
    if (new_comment) AKTOPT->COMMENT = COMMENT;
    // Only an edited entry has its original line rebuilt at write-back; all other lines are copied
    // as read.
    AKTOPT->edited = true;
    changed_ = true;
}

void TIniFile::DONE() {
    // Writing must come first: DELINI drops the read lines and the changed mark, after which
    // WRITEINI would do nothing.
    WRITEINI();
    DELINI();
}

void TIniFile::DELINI() {
    // Released one node at a time: a long file must not recurse through
    // the chain of owners.
    while (INITREE) {
        std::unique_ptr<TIniSection> sec = std::move(INITREE);
        INITREE = std::move(sec->NEXTSEC);
        while (sec->OPTIONS) {
            std::unique_ptr<TIniOption> opt = std::move(sec->OPTIONS);
            sec->OPTIONS = std::move(opt->NEXTOPT);
        }
    }
    AKTSEC = nullptr;
    AKTOPT = nullptr;
    // What the file held goes with the nodes: until the next READINI there
    // is nothing that could be written back over it.
    raw_lines_.clear();
    tail_.clear();
    line_end_ = "\r\n";
    unrecognised_.clear();
    source_ = TSource::none;
    changed_ = false;
}

}  // namespace quilt
