#!/usr/bin/env bash
# check_completion.sh PROGRAM SCRIPT
# Loads the bash completion SCRIPT and fails wherever it and `PROGRAM --help` (and
# `PROGRAM SUB --help` for each subcommand listed there) part: each subcommand and each option
# of the help is offered and no other, an option's listed values ({a,b,c}) are offered, FILE
# arguments and options that take a file complete file names, and other arguments do not.
# It runs once in plain bash and once with bash-completion loaded, when that is installed.
set -uo pipefail
prog="$(realpath "$1")"
script="$(realpath "$2")"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=packaging/tests/help_text.sh
source "$here/help_text.sh"

if [ "${3-}" = "" ]; then
  status=0
  bash "$0" "$prog" "$script" plain || status=1
  library=/usr/share/bash-completion/bash_completion
  if [ -f "$library" ]; then
    bash "$0" "$prog" "$script" "$library" || status=1
  else
    echo "bash-completion is not installed: checked in plain bash only"
  fi
  exit "$status"
fi

# One run: plain, or with the library given as the third argument.
mode="$3"
if [ "$mode" != plain ]; then
  set +u # the library is not written for nounset
  # shellcheck source=/dev/null # bash-completion, as installed
  source "$mode"
fi
name="$(basename "$prog")"
# shellcheck source=packaging/completion/bbmdctl
source "$script"
function="$(complete -p "$name" 2>/dev/null | sed -nE 's/.*-F ([^ ]+).*/\1/p')"
[ -n "$function" ] || { echo "FAIL: $script registers no completion function for $name"; exit 1; }

# A scratch folder with one file, so that file completion has something to offer.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
touch some-file

# The candidates for the last of the given words, one a line, as bash would ask for them.
offered() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMP_TYPE=9
  COMPREPLY=()
  "$function" "$name" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort -u
}

missing=0
fail() {
  echo "FAIL ($mode): $*"
  missing=1
}

# The candidates for "WORDS... CUR" must be exactly the lines of WANTED.
expect_set() {
  local what="$1" wanted="$2"
  shift 2
  local got
  got="$(offered "$@")"
  local extra lacking
  lacking="$(comm -23 <(sort -u <<<"$wanted") <(printf '%s\n' "$got"))"
  extra="$(comm -13 <(sort -u <<<"$wanted") <(printf '%s\n' "$got"))"
  [ -z "$lacking" ] || fail "'$*' lacks $what: $(tr '\n' ' ' <<<"$lacking")"
  [ -z "$extra" ] || fail "'$*' offers what the help does not list: $(tr '\n' ' ' <<<"$extra")"
}

offers_file() { offered "$@" | grep -qx some-file; }

check() {
  local help
  help="$("$prog" "$@" --help 2>&1)" || {
    fail "'$name $* --help' did not succeed"
    return
  }
  expect_set "options" "$(options_of <<<"$help")" "$name" "$@" -

  local table option type description
  table="$(option_table <<<"$help")"
  # An option that takes a value, written before the arguments, must not count as one.
  local valued=()
  while IFS=$'\037' read -r option type description; do
    [ -n "$type" ] || continue
    [ ${#valued[@]} -gt 0 ] || valued=("$option" 1)
    if [[ "$type" =~ \{([^}]*)\} ]]; then
      expect_set "the values of $option" "$(tr ',' '\n' <<<"${BASH_REMATCH[1]}")" \
        "$name" "$@" "$option" ""
    elif [[ "$type" == TEXT* && "$description" == *file* ]]; then
      offers_file "$name" "$@" "$option" "" || fail "'$name $* $option' completes no file name"
    fi
  done <<<"$table"

  local subs
  subs="$(subcommands_of <<<"$help")"
  if [ -n "$subs" ]; then
    expect_set "subcommands" "$subs" "$name" "$@" ""
    local sub
    while read -r sub; do
      check "$@" "$sub"
    done <<<"$subs"
    return
  fi

  local before=() argument
  while read -r argument; do
    [ -n "$argument" ] || continue
    if [ "$argument" = FILE ]; then
      offers_file "$name" "$@" "${before[@]}" "" ||
        fail "'$name $* ${before[*]}' completes no file name for $argument"
      offers_file "$name" "$@" "${valued[@]}" "${before[@]}" "" ||
        fail "'$name $* ${valued[*]} ${before[*]}' completes no file name for $argument"
    elif offers_file "$name" "$@" "${before[@]}" ""; then
      fail "'$name $* ${before[*]}' completes file names for $argument"
    fi
    before+=(x)
  done < <(arguments_of <<<"$help")
}

check
[ "$missing" -eq 0 ] && echo "the completion of $name ($mode) offers every command and option of its help"
exit "$missing"
