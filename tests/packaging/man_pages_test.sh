#!/usr/bin/env bash
# The manual pages: man formats both without a single warning, apropos can
# read their NAME lines, and they document what the program reads - every
# configuration key, every word the configuration reader compares against,
# every netmail kind, every command-line option, every environment variable
# and every line written to standard error before the configuration has been
# checked. The lists are taken from the sources, so a key added without its
# documentation fails here.
# Usage: man_pages_test.sh SOURCE_DIR
src=$1
. "$src/tests/packaging/lib.sh"
need man man-db
need groff groff-base
need lexgrog man-db

man1=$src/docs/man/quilt.1
man5=$src/docs/man/quilt.cfg.5

# render PAGE: the page as man shows it, in ASCII at a fixed width, into
# PAGE's name under the scratch directory (.txt), groff's warnings into .err.
render() {
  local base=$scratch/$(basename "$1")
  LC_ALL=C MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -l "$1" >"$base.txt" 2>"$base.err"
}
rendered() { echo "$scratch/$(basename "$1").txt"; }

# formats_cleanly PAGE: man writes the page and nothing on standard error.
formats_cleanly() {
  render "$1" || return 1
  if [ -s "$scratch/$(basename "$1").err" ]; then
    cat "$scratch/$(basename "$1").err" >&2
    return 1
  fi
  [ -s "$(rendered "$1")" ]
}

# has_name_line PAGE WORD: lexgrog, which feeds apropos, finds "WORD - ...".
has_name_line() { lexgrog "$1" 2>/dev/null | grep -qF "\"$2 - "; }

# has_sections PAGE HEADING...: every heading stands on a line of its own.
has_sections() {
  local page=$1 heading
  shift
  for heading in "$@"; do
    grep -qxF -- "$heading" "$(rendered "$page")" || { echo "no section $heading" >&2; return 1; }
  done
}

# The keys read from quilt.cfg, upper case, one a line.
config_keys() {
  grep -ohE '(general|segment)\("[A-Za-z]+"\)|READENTRY\([^,]*, *"[A-Za-z]+"\)|entry_name\(\) *[!=]= *"[A-Za-z]+"' \
    "$src"/src/app/*.cpp | grep -oE '"[A-Za-z]+"' | tr -d '"' | tr a-z A-Z | sort -u
}
# The words the configuration reader compares values against (keys, type,
# day, notify and submit words, rule set names); the string of the netmail
# kind letters, which the reader looks a letter up in, is no word.
config_words() {
  grep -ohE '"[A-Z][A-Z0-9-]+"' "$src/src/app/config.cpp" | tr -d '"' |
    grep -vxE "[$(netmail_kinds | tr -d '\n')]{2,}" | sort -u
}
# The kind letters of the netmail areas that can be opened.
netmail_kinds() { grep -ohE "case '[A-Z]'" "$src/src/msgbase/kinds.cpp" | grep -oE "[A-Z]'" | tr -d "'" | sort -u; }
# The command-line options the program recognises.
options() { grep -ohE '"--?[a-z][a-z-]*"' "$src"/src/app/*.cpp | tr -d '"' | sort -u; }
# The environment variables the program reads: QUILT by its short name,
# the others by their own.
env_vars() {
  sed -n 's/.*SHORTNAME = "\([A-Z]*\)".*/\1/p' "$src/src/app/quilt.h"
  grep -rohE 'getenv\("[A-Z_]+"\)' "$src/src" | grep -oE '"[A-Z_]+"' | tr -d '"'
}
# The first fixed text of every line written to standard error before the
# configuration has been checked: the command-line errors and the lines about
# finding and reading the configuration.
startup_lines() {
  grep -ohP '(std::cerr << |usage_error\()"\K(\\.|[^"\\])*' \
    "$src/src/app/main.cpp" "$src/src/app/quilt.cpp" | sed 's/\\"/"/g; s/ *$//' | sort -u
}

# each_listed WHAT LISTFN TESTFN PAGE: TESTFN PAGE ITEM holds for every item
# LISTFN gives; an empty list fails, since the sources were not understood.
each_listed() {
  local what=$1 listfn=$2 testfn=$3 page=$4 item count=0 missing=0
  while IFS= read -r item; do
    [ -n "$item" ] || continue
    count=$((count + 1))
    "$testfn" "$page" "$item" || { echo "not documented: $what $item" >&2; missing=1; }
  done < <("$listfn")
  if [ "$count" -eq 0 ]; then
    echo "found no $what in the sources" >&2
    return 1
  fi
  return "$missing"
}

# index PAGE: reads the rendered page once into lookup tables: the list
# entries "Key = ..." at the margin, the words, the tags of the ENVIRONMENT
# section, and the whole text with single blanks.
declare -A entries words env_tags flat_text
index() {
  local txt item
  txt=$(rendered "$1")
  while read -r item; do entries["$1|${item^^}"]=1; done < <(sed -nE 's/^ {7}([A-Za-z]+) = .*/\1/p' "$txt")
  while read -r item; do words["$1|$item"]=1; done < <(tr -cs 'A-Za-z0-9-' '\n' <"$txt" | tr a-z A-Z | sort -u)
  while read -r item; do env_tags["$1|$item"]=1; done < <(
    awk '/^ENVIRONMENT$/ { on = 1; next } /^[A-Z]/ { on = 0 } on' "$txt" | sed -nE 's/^ {7}([A-Z_]+)( .*)?$/\1/p')
  flat_text["$1"]=$(tr -s ' \n' '  ' <"$txt")
}

# A key has an entry of its own: "Key = ..." at the margin of a list.
key_entry() { [ -n "${entries["$1|${2^^}"]:-}" ]; }
word_mentioned() { [ -n "${words["$1|${2^^}"]:-}" ]; }
option_mentioned() { word_mentioned "$@"; }
env_entry() { [ -n "${env_tags["$1|$2"]:-}" ]; }
line_quoted() { [[ ${flat_text["$1"]} == *"$(tr -s ' ' <<<"$2")"* ]]; }
# A netmail kind has an example line "Netmail = <letter><location>".
netmail_example() { grep -qE "^ +Netmail = $2[^ ]" "$(rendered "$1")"; }

for page in "$man1" "$man5"; do
  check "$(basename "$page") formats without warnings" formats_cleanly "$page"
  index "$page"
done
check "quilt.1 NAME line" has_name_line "$man1" quilt
check "quilt.cfg.5 NAME line" has_name_line "$man5" quilt.cfg
check "quilt.1 sections" has_sections "$man1" NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" \
  ENVIRONMENT FILES DIAGNOSTICS EXAMPLES "SEE ALSO"
check "quilt.cfg.5 sections" has_sections "$man5" NAME DESCRIPTION "FILE SYNTAX" "THE [GENERAL] SECTION" \
  "THE SEGMENT SECTION" "FILE ENTRIES" "NETMAIL AREAS" "WHAT A RUN REWRITES" EXAMPLE "SEE ALSO"

check "every configuration key has an entry" each_listed key config_keys key_entry "$man5"
check "every configuration word is explained" each_listed word config_words word_mentioned "$man5"
check "every netmail kind has an example" each_listed "netmail kind" netmail_kinds netmail_example "$man5"
check "every option is documented" each_listed option options option_mentioned "$man1"
check "every environment variable is documented" each_listed "environment variable" env_vars env_entry "$man1"
check "every start-up line is listed" each_listed "start-up line" startup_lines line_quoted "$man1"

# The checks above must bite: broken copies of the pages are rejected.
mkdir -p "$scratch/broken"
bad_macro=$scratch/broken/quilt.1
sed '/^\.SH DESCRIPTION/a .frobnicate this' "$man1" >"$bad_macro"
check_fails "a page with an unknown macro" formats_cleanly "$bad_macro"
no_log_key=$scratch/broken/quilt.cfg.5
sed '/^\.BI "Log = " file$/d' "$man5" >"$no_log_key"
check "the broken copy still formats" formats_cleanly "$no_log_key"
index "$no_log_key"
check_fails "a page without the Log entry" each_listed key config_keys key_entry "$no_log_key"
no_msgid=$scratch/broken/quilt.1
sed '/^\.B MSGID$/,+1d' "$man1" >"$no_msgid"
render "$no_msgid"
index "$no_msgid"
check_fails "a page without MSGID" each_listed "environment variable" env_vars env_entry "$no_msgid"

finish
