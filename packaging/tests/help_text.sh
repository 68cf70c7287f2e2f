# shellcheck shell=bash
# Reading a CLI11 help text: sourced by the checks that keep the manual pages and the
# completions in step with --help. Each function reads the help text on standard input.

# The option names, one a line: on each line that starts with blanks and a dash, the names in
# the first column (up to two blanks), e.g. "  -h, --help" or "  -p,--port INT".
options_of() {
  sed -nE 's/^[[:space:]]+(-[^[:space:]]([^ ]| [^ ])*).*/\1/p' |
    grep -oE -- '(^|[ ,=])--?[A-Za-z0-9?][A-Za-z0-9-]*' | sed -E 's/^[ ,=]//' | sort -u
}

# One line per option name: NAME, TYPE and DESCRIPTION parted by the unit separator (\037, as a
# tab would merge with an empty TYPE under read), TYPE empty for a flag, e.g.
# "--color TEXT:{auto,always,never} Colour the log lines...". A description that
# does not fit beside a long first column stands on the next line.
option_table() {
  awk '
    function flush(  n, i, a) {
      n = split(names, a, ",")
      for (i = 1; i <= n; i++)
        if (a[i] ~ /^-/) printf "%s\037%s\037%s\n", a[i], type, desc
      names = ""; type = ""; desc = ""; pending = 0
    }
    /^[[:space:]]+-/ {
      flush()
      line = $0
      sub(/^[[:space:]]+/, "", line)
      if (match(line, /  +/)) { col = substr(line, 1, RSTART - 1); desc = substr(line, RSTART + RLENGTH) }
      else { col = line; desc = "" }
      if ((sp = index(col, " ")) > 0) { names = substr(col, 1, sp - 1); type = substr(col, sp + 1) }
      else { names = col; type = "" }
      gsub(/ /, "", names)
      pending = desc == ""
      next
    }
    pending && /^[[:space:]]+[^[:space:]]/ { desc = $0; sub(/^[[:space:]]+/, "", desc); pending = 0; next }
    { flush() }
    END { flush() }'
}

# Subcommands: the first word of each indented line under "Subcommands:" (either case).
subcommands_of() {
  awk 'tolower($0) ~ /^subcommands:/ { in_list = 1; next }
       in_list && /^[^[:space:]]/ { in_list = 0 }
       in_list && NF { print $1 }'
}

# The positional arguments of the usage line, one a line: the words after "[OPTIONS]".
arguments_of() {
  sed -nE 's/^Usage: .*\[OPTIONS\] *//p' | head -n 1 | tr ' ' '\n' | sed '/^$/d'
}
