#!/usr/bin/env bash
# The README's troubleshooting table lists every error text the program can
# write: each error line of the log, each line written to the console or to
# standard error, the notices of the message bases, the findings of the line
# check, and the reasons that follow those lines (system errors, refused
# archives, diffs that could not be made). The texts are taken from the
# sources: a message added without its row fails here.
# Usage: readme_test.sh SOURCE_DIR
src=$1
. "$src/tests/packaging/lib.sh"
need perl perl

readme=$src/README.md

# texts FILE...: the message texts the sources write, one a line, each as a
# Perl pattern: the fixed pieces of the message quoted, with ".*?" where the
# program puts in a value (a path, a number, a reason).
texts() {
  perl -e '
    use strict;
    use warnings;

    # The file with its comments blanked, string and character literals kept.
    sub code {
      my ($path) = @_;
      open(my $in, "<", $path) or die "$path: $!";
      local $/;
      my $text = <$in>;
      $text =~ s{("(?:\\.|[^"\\])*"|'"'"'(?:\\.|[^'"'"'\\])*'"'"')|//[^\n]*|/\*.*?\*/}{defined $1 ? $1 : " "}gse;
      return $text;
    }

    # The expression starting at $pos up to the ")" that closes the call it
    # stands in (or up to the ";" that ends it, $to_semicolon).
    sub expression {
      my ($text, $pos, $to_semicolon) = @_;
      my $depth = 0;
      my $start = $pos;
      while ($pos < length $text) {
        my $c = substr($text, $pos, 1);
        if ($c eq q{"}) {
          substr($text, $pos) =~ /^("(?:\\.|[^"\\])*")/ or last;
          $pos += length $1;
          next;
        }
        if ($c eq "(") { $depth++; }
        elsif ($c eq ")") { last if $depth == 0 && !$to_semicolon; $depth--; }
        elsif ($c eq ";" && $depth <= 0) { last; }
        $pos++;
      }
      return substr($text, $start, $pos - $start);
    }

    # The pattern of a message expression: its literals in order, ".*?" for
    # everything between them; undef when no literal holds a letter.
    sub pattern {
      my ($expr) = @_;
      my @pieces;
      while ($expr =~ /\G(.*?)("(?:\\.|[^"\\])*")/gs) {
        my ($between, $literal) = ($1, $2);
        push @pieces, undef if $between =~ /[^\s+<]/;
        $literal = substr($literal, 1, -1);
        $literal =~ s/\\n|\\r//g;
        $literal =~ s/\\(.)/$1/g;
        push @pieces, $literal if length $literal;
      }
      return undef unless grep { defined && /[A-Za-z]/ } @pieces;
      my $out = "";
      my $gap = 0;
      for my $p (@pieces) {
        if (!defined $p) { $gap = 1; next; }
        $out .= ".*?" if $gap && length $out;
        $gap = 0;
        $out .= quotemeta $p;
      }
      $out =~ s/^(\\ )+|(\\ )+$//g;
      return $out;
    }

    my %seen;
    sub emit { my ($p) = @_; print "$p\n" if defined $p && length $p && !$seen{$p}++; }

    for my $path (@ARGV) {
      my $text = code($path);
      my $name = $path =~ s{.*/src/}{}r;
      my @sites;
      # Error lines of the log, also those of a step left undone.
      push @sites, [qr/\blog_line\(\s*1\s*,/, 0], [qr/\blog_undone\(/, 0];
      # Findings of the configuration check (after the line argument), and
      # the texts the key check puts together.
      push @sites, [qr/\breport\.(?:error|warning)\(\s*[^,;]*?,/, 0];
      push @sites, [qr/\btext\s*\+?=\s*(?=")/, 1] if $name eq "app/cfgcheck.cpp";
      # The command-line errors of the checker.
      push @sites, [qr/\busage_error\(/, 0];
      # Lines for standard error, anywhere; for the console while the
      # configuration is read.
      push @sites, [qr/std::cerr\s*<</, 1];
      push @sites, [qr/std::cout\s*<</, 1] if $name =~ m{^app/(config|quilt)\.cpp$};
      # The lines of the log writer itself, on the console or standard error.
      push @sites, [qr/\b(?:console|error)_line\(/, 0] if $name eq "log/log.cpp";
      # Notices of the message bases, logged as errors.
      push @sites, [qr/\bnote\(/, 0], [qr/\bCUTBACKS\.push_back\(/, 0],
                   [qr/std::string line\s*=/, 1] if $name =~ m{^msgbase/};
      # Finding texts and system error texts.
      push @sites, [qr/case CHK_\w+:\s*return\b/, 1] if $name eq "app/linecheck.cpp";
      push @sites, [qr/case TIoError::\w+:\s*return\b/, 1] if $name eq "util/syserr.cpp";
      # Reasons of refused archives and of diffs that could not be made.
      # (The applier of diffs is not used by a run; its reasons are left out.)
      push @sites, [qr/\b(?:return|fail\(|result\.(?:reason|error)\s*=)\s*(?=")/, 1]
        if $name eq "app/archive.cpp";
      push @sites, [qr/\b(?:return|result\.error\s*=)\s*(?=")/, 1] if $name eq "app/nodediff.cpp";
      for my $site (@sites) {
        my ($re, $to_semicolon) = @$site;
        while ($text =~ /$re/g) {
          my $expr = expression($text, pos($text), $to_semicolon);
          emit(pattern($expr));
        }
      }
    }
  ' "$@"
}

sources() {
  ls "$src"/src/app/*.cpp "$src"/src/msgbase/*/*.cpp "$src"/src/util/syserr.cpp "$src"/src/log/log.cpp
}

# The README with "\|" (a bar inside a table cell) read as "|".
readme_text() { sed 's/\\|/|/g' "$1"; }

# listed README PATTERN: some line of README matches PATTERN.
listed() { readme_text "$1" | perl -ne 'BEGIN { $p = shift } $f = 1 if /$p/; END { exit !$f }' "$2"; }

# all_listed README: every text of the sources is listed; an empty list of
# texts fails, since the sources were not understood.
all_listed() {
  local readme=$1 pattern count=0 missing=0
  while IFS= read -r pattern; do
    count=$((count + 1))
    listed "$readme" "$pattern" || { echo "not in the README: $pattern" >&2; missing=1; }
  done < <(texts $(sources))
  if [ "$count" -lt 50 ]; then
    echo "found only $count texts in the sources" >&2
    return 1
  fi
  return "$missing"
}

check "every error text of the program is in the README" all_listed "$readme"

# The check must bite: a README without one row is rejected.
broken=$scratch/README.md
grep -v 'Could not open' "$readme" >"$broken"
check_fails "a README without the row of Could not open" all_listed "$broken"

finish
