#!/usr/bin/env bash
# check_units.sh BBMDCTL UNIT-DIR
# systemd-analyze verifies the check's service and timer for one instance, with the program
# under test in place of the installed one, and finds nothing to say; the service's
# exposure (systemd-analyze security) is printed and must stay rated OK or better.
set -euo pipefail
bbmdctl="$(realpath "$1")"
units="$(realpath "$2")"
command -v systemd-analyze >/dev/null || { echo "skipped: no systemd-analyze (package systemd)"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "check_units: $*" >&2; exit 1; }

sed "s#/usr/bin/bbmdctl#$bbmdctl#" "$units/bbmdctl-check@.service" >"$work/bbmdctl-check@.service"
cp "$units/bbmdctl-check@.timer" "$work/"
ln -s bbmdctl-check@.service "$work/bbmdctl-check@plant.service"
ln -s bbmdctl-check@.timer "$work/bbmdctl-check@plant.timer"
grep -q "ExecStart=$bbmdctl " "$work/bbmdctl-check@.service" || fail "ExecStart does not run /usr/bin/bbmdctl"

status=0
report="$(systemd-analyze verify --man=no "$work/bbmdctl-check@plant.service" \
  "$work/bbmdctl-check@plant.timer" 2>&1)" || status=$?
[ -z "$report" ] || echo "$report"
[ "$status" -eq 0 ] || fail "systemd-analyze verify failed"
[ -z "$report" ] || fail "systemd-analyze verify has something to say"
echo "systemd-analyze verify: clean"

for key in DynamicUser=yes ProtectSystem=strict "CapabilityBoundingSet=" \
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" NoNewPrivileges=yes; do
  grep -qx "$key" "$work/bbmdctl-check@.service" || fail "the service lacks $key"
done
security="$(systemd-analyze security --offline=yes --no-pager "$work/bbmdctl-check@plant.service" 2>&1)" ||
  fail "systemd-analyze security failed: $security"
echo "$security"
level="$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")"
[ -n "$level" ] || fail "no exposure level in systemd-analyze security"
awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }' || fail "exposure $level is above 2.0"
