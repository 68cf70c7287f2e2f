#!/usr/bin/env bash
# check_manpage.sh PROGRAM PAGE
# Runs `PROGRAM --help` and fails for every option it lists that the manual page PAGE (man
# source) does not mention. A help text with a "Subcommands:" section (either case) is followed
# into `PROGRAM SUB --help` for each subcommand, and each subcommand must be in the page too.
set -uo pipefail
prog="$1"
page="$2"
name="$(basename "$prog")"
missing=0

# The page as plain words: troff's \- is a hyphen, font escapes go.
text="$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\(em/ /g' "$page")"

mentions() {
  grep -qE -- "(^|[^A-Za-z0-9-])$1([^A-Za-z0-9-]|$)" <<<"$text"
}

# shellcheck source=packaging/tests/help_text.sh
source "$(dirname "$0")/help_text.sh"

check() {
  local what="$1" help
  shift
  if ! help="$("$prog" "$@" --help 2>&1)"; then
    echo "FAIL: '$name $* --help' did not succeed:"
    echo "$help"
    missing=1
    return
  fi
  local found=0 option
  while read -r option; do
    [ -n "$option" ] || continue
    found=1
    if ! mentions "$option"; then
      echo "FAIL: $what lists $option, the manual page does not"
      missing=1
    fi
  done < <(options_of <<<"$help")
  [ "$found" -eq 1 ] || { echo "FAIL: found no option in '$name $* --help'"; missing=1; }
  local sub
  while read -r sub; do
    if ! mentions "$sub"; then
      echo "FAIL: $what lists the subcommand $sub, the manual page does not"
      missing=1
    fi
    check "'$name $sub --help'" "$@" "$sub"
  done < <(subcommands_of <<<"$help")
}

check "'$name --help'"
[ "$missing" -eq 0 ] && echo "the manual page of $name mentions every option and subcommand of its help"
exit "$missing"
