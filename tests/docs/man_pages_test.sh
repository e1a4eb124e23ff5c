#!/usr/bin/env bash
# The man pages keep up with the programs: every command and option a program's --help names
# is described in its page (docs/man/NAME.SECTION.scd), so a new option cannot ship undocumented.
#   man_pages_test.sh MAN_SOURCE_FOLDER BIN_FOLDER
set -uo pipefail
man=$1 bin=$2
failures=0

# covers PROGRAM PAGE: the words of PROGRAM --help that PAGE lacks are reported.
covers() {
  local program=$1 page=$man/$2 help words
  help=$("$bin/$program" --help) || { echo "FAIL: $program --help failed"; failures=$((failures + 1)); return; }
  # The options (--name) anywhere, and the command words of the usage lines.
  words=$( (grep -oE -- '--[a-z][a-z-]*' <<<"$help"
            grep -oE "^(Usage: +|  +)$program [a-z][a-z-]*" <<<"$help" | awk '{print $NF}') | sort -u)
  for word in $words; do
    # In the page a word may be set in bold or italics: *--db* or *serve*.
    grep -qE -- "(^|[^a-z-])\\*?$word\\*?([^a-z-]|\$)" "$page" \
      || { echo "FAIL: $2 does not describe $word (from $program --help)"; failures=$((failures + 1)); }
  done
}
covers zuvichat-server zuvichat-server.8.scd
covers zuvi512 zuvi512.1.scd

[[ $failures -eq 0 ]] && echo "man pages: every command and option of --help is described"
exit $((failures > 0))
