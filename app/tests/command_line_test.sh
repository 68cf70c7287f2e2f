#!/usr/bin/env bash
# The window program's command line as a user types it: its answers, its status and where the
# text goes. Runs on Qt's offscreen platform; no case gets as far as opening the window.
set -uo pipefail
prog="$1"
version="$2"
failed=0
errfile="$(mktemp)"
# Qt warns on standard error when this is unset; the cases check that stream.
XDG_RUNTIME_DIR="$(mktemp -d)"
export XDG_RUNTIME_DIR
trap 'rm -rf "$errfile" "$XDG_RUNTIME_DIR"' EXIT
run=()

# expect NAME STATUS STDOUT-PATTERN STDERR-PATTERN -- ARGS...
expect() {
  local name="$1" status="$2" out_re="$3" err_re="$4"
  shift 5
  local out err rc
  out="$("${run[@]}" "$prog" "$@" 2>"$errfile")"
  rc=$?
  err="$(cat "$errfile")"
  if [ "$rc" -ne "$status" ] || ! [[ "$out" =~ $out_re ]] || ! [[ "$err" =~ $err_re ]]; then
    printf 'FAIL %s: status %s (want %s)\n  stdout: %s\n  stderr: %s\n' \
      "$name" "$rc" "$status" "$out" "$err"
    failed=1
  else
    echo "ok   $name"
  fi
}

expect "help lists port" 0 'Usage: .*bbmdtool \[options\].*--port <port>' '^$' -- --help
# Neither needs a display: here the window's platform cannot start.
run=(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb)
expect "version" 0 "^bbmdtool ${version//./\\.}\$" '^$' -- --version
expect "short version" 0 "^bbmdtool ${version//./\\.}\$" '^$' -- -v
expect "help without display" 0 '--version' '^$' -- --help
run=()
expect "port zero" 2 '^$' "^bbmdtool: --port needs a number from 1 to 65535, not '0'" -- --port 0
expect "port too big" 2 '^$' "not '65536'" -- --port 65536
expect "port in hex" 2 '^$' "not '0xBAC0'" -- --port 0xBAC0
expect "port negative" 2 '^$' "not '-1'" -- --port=-1
expect "port missing value" 2 '^$' "^bbmdtool: Missing value after '--port'" -- --port
expect "unknown option" 2 '^$' "^bbmdtool: Unknown option 'bogus'" -- --bogus
expect "stray argument" 2 '^$' "^bbmdtool: unexpected argument 'file.bdt'" -- file.bdt

exit "$failed"
