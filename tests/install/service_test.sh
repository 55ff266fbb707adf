#!/usr/bin/env bash
# The service as the package ships it: the unit template passes systemd-analyze verify
# and its sandbox scores an exposure of at most 5.0 (systemd-analyze security,
# offline); the maintainer scripts ask systemd for what Debian's helpers would (run
# against stand-ins of systemctl, deb-systemd-invoke, deb-systemd-helper,
# systemd-sysusers and systemd-tmpfiles that record every call); the sysusers.d and
# tmpfiles.d files make the account vesk with its home (run for real into a scratch
# root where this test runs as root).
# Arguments: the source folder.
set -euo pipefail
src=$1
pkg="$src/packaging"
unit="$pkg/vesk-produce@.service"
max_exposure=5.0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# ---- the unit
for line in 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ReadWritePaths=/srv/vesk/%i' 'ProtectHome=yes' \
            'PrivateTmp=yes' 'DevicePolicy=closed' 'DeviceAllow=char-ttyUSB rw' 'DeviceAllow=char-ttyACM rw' \
            'Restart=always' 'Wants=network-online.target' 'SuccessExitStatus=1' 'StartLimitIntervalSec=0' \
            'RuntimeDirectoryPreserve=yes'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
grep -qE '^After=.*network-online\.target' "$unit" || fail "the unit does not start after network-online.target"
# A restart has a pace: a refused start comes back, but not in a loop.
pace=$(sed -n 's/^RestartSec=\([0-9]*\)$/\1/p' "$unit")
[ -n "$pace" ] && [ "$pace" -ge 5 ] || fail "RestartSec must be 5 s or more: '${pace}'"
# /sys stays writable for the adapters' latency_timer.
! grep -qxE 'ProtectKernelTunables=(yes|true)' "$unit" || fail "ProtectKernelTunables makes latency_timer read-only"
# The adapter-timer state outlives the process: its runtime folder is XDG_RUNTIME_DIR.
grep -qxF 'Environment=XDG_RUNTIME_DIR=%t/vesk/%i' "$unit" && grep -qxF 'RuntimeDirectory=vesk/%i' "$unit" ||
  fail "the unit does not keep the adapters' state in its own runtime folder"

if command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/units" "$work/bin"
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/vesk"
  chmod +x "$work/bin/vesk"
  sed "s|/usr/bin/vesk|$work/bin/vesk|" "$unit" >"$work/units/vesk-produce@line3.service"
  if ! verify=$(cd "$work/units" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
                  "$work/units/vesk-produce@line3.service" 2>&1); then
    fail "systemd-analyze verify: $verify"
  fi
  if grep -v -e 'Failed to .*bus' -e 'System has not been booted with systemd' <<<"$verify" | grep -q .; then
    fail "systemd-analyze verify: $verify"
  fi
  security=$(cd "$work/units" && systemd-analyze security --offline=true --no-pager \
               "$work/units/vesk-produce@line3.service" 2>&1) || true
  exposure=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$security")
  [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure: $security"
  awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' ||
    fail "the unit's exposure is $exposure, more than $max_exposure: $security"
  echo "exposure $exposure"
else
  echo "note: no systemd-analyze here; the unit was checked by its lines only"
fi

# ---- the maintainer scripts, against stand-ins that record what they are asked
stand_ins="$work/stand-ins"
calls="$work/calls"
mkdir -p "$stand_ins"
for tool in systemctl deb-systemd-invoke deb-systemd-helper systemd-sysusers systemd-tmpfiles; do
  cat >"$stand_ins/$tool" <<EOF
#!/bin/sh
echo "$tool \$*" >>"$calls"
[ "$tool" != "\${STAND_IN_FAILS:-}" ]
EOF
  chmod +x "$stand_ins/$tool"
done
# Whether systemd runs is seen from its folder in /run: each case names its own.
running="$work/run-systemd-system"
mkdir -p "$running"
for script in postinst prerm postrm; do
  sed "s|^systemd_run=/run/systemd/system\$|systemd_run=\${TEST_SYSTEMD_RUN}|" "$pkg/$script" >"$work/$script"
  grep -q 'TEST_SYSTEMD_RUN' "$work/$script" || fail "$script does not name /run/systemd/system in systemd_run"
done

# One row per case: systemd running (yes/no), the script and its arguments, then the
# calls expected, one per line ("-" for none).
check() {
  local systemd=$1 script=$2 args=$3 expected=$4
  rm -f "$calls"
  touch "$calls"
  local dir="$running"
  [ "$systemd" = yes ] || dir="$work/no-such-folder"
  # shellcheck disable=SC2086
  env PATH="$stand_ins:/usr/bin:/bin" TEST_SYSTEMD_RUN="$dir" STAND_IN_FAILS="${STAND_IN_FAILS:-}" \
    /bin/sh "$work/$script" $args >/dev/null 2>&1 || fail "$script $args (systemd $systemd) failed"
  # udev is not asked for here: only the service's calls are compared.
  local got
  got=$(cat "$calls")
  [ "$expected" = "-" ] && expected=""
  [ "$got" = "$expected" ] ||
    fail "$script $args (systemd $systemd) asked:
$got
expected:
$expected"
}

installed='systemd-sysusers vesk.conf
systemd-tmpfiles --create vesk.conf
systemctl --system daemon-reload
deb-systemd-invoke try-restart vesk-produce@*.service'
accounts_only='systemd-sysusers vesk.conf
systemd-tmpfiles --create vesk.conf'
removed='deb-systemd-invoke stop vesk-produce@*.service
deb-systemd-invoke disable vesk-produce@.service'

check yes postinst "configure" "$installed"                  # a first installation
check yes postinst "configure 2.1.0~beta-1" "$installed"     # an upgrade: running stations restart
check yes postinst "abort-upgrade 2.1.0~beta-2" "$installed" # an upgrade that failed: the old one again
check no postinst "configure" "$accounts_only"               # a chroot: nothing to reload
check yes prerm "upgrade 2.1.0~beta-2" "-"                   # stations run on until postinst restarts them
check yes prerm "remove" "$removed"
check no prerm "remove" "deb-systemd-invoke disable vesk-produce@.service"
check yes prerm "remove in-favour vesk-headless 2.1.0~beta-1" "-"  # the other package takes over
check yes postrm "remove" "systemctl --system daemon-reload"
check yes postrm "purge" "systemctl --system daemon-reload
deb-systemd-helper purge vesk-produce@.service"
check no postrm "remove" "-"
check yes postrm "upgrade 2.1.0~beta-2" "systemctl --system daemon-reload"
# A station that does not stop or restart never fails the package's installation.
STAND_IN_FAILS=deb-systemd-invoke check yes prerm "remove" "$removed"
STAND_IN_FAILS=deb-systemd-invoke check yes postinst "configure 2.1.0~beta-1" "$installed"
STAND_IN_FAILS=systemctl check yes postrm "purge" "systemctl --system daemon-reload
deb-systemd-helper purge vesk-produce@.service"
# Without the account the unit cannot start: a postinst that cannot make it fails.
if env PATH="$stand_ins:/usr/bin:/bin" TEST_SYSTEMD_RUN="$running" STAND_IN_FAILS=systemd-sysusers \
     /bin/sh "$work/postinst" configure >/dev/null 2>&1; then
  fail "postinst succeeded without the account vesk"
fi

# ---- the account: sysusers.d and tmpfiles.d, for real into a scratch root
if [ "$(id -u)" -eq 0 ] && command -v systemd-sysusers >/dev/null && command -v systemd-tmpfiles >/dev/null; then
  root="$work/root"
  mkdir -p "$root/etc" "$root/usr/lib/sysusers.d" "$root/usr/lib/tmpfiles.d" "$root/var/lib"
  echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
  printf 'root:x:0:\ndialout:x:20:\n' >"$root/etc/group"
  cp "$pkg/vesk.sysusers" "$root/usr/lib/sysusers.d/vesk.conf"
  cp "$pkg/vesk.tmpfiles" "$root/usr/lib/tmpfiles.d/vesk.conf"
  systemd-sysusers --root="$root" vesk.conf >/dev/null 2>&1 || fail "systemd-sysusers refused vesk.conf"
  entry=$(grep '^vesk:' "$root/etc/passwd") || fail "no account vesk: $(cat "$root/etc/passwd")"
  uid=$(cut -d: -f3 <<<"$entry")
  [ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "vesk is not a system account: $entry"
  [ "$(cut -d: -f6 <<<"$entry")" = /var/lib/vesk ] || fail "vesk's home is not /var/lib/vesk: $entry"
  grep -q '^dialout:x:20:vesk$' "$root/etc/group" || fail "vesk is not in dialout: $(cat "$root/etc/group")"
  grep -q '^vesk:' "$root/etc/group" || fail "no group vesk"
  # Run twice, as every upgrade does: the same account.
  systemd-sysusers --root="$root" vesk.conf >/dev/null 2>&1 || fail "a second systemd-sysusers failed"
  [ "$(grep -c '^vesk:' "$root/etc/passwd")" -eq 1 ] || fail "a second run made another account"
  systemd-tmpfiles --root="$root" --create vesk.conf >/dev/null 2>&1 || fail "systemd-tmpfiles refused vesk.conf"
  [ "$(stat -c '%a %u' "$root/var/lib/vesk")" = "700 $uid" ] ||
    fail "the home is not vesk's alone: $(stat -c '%a %U' "$root/var/lib/vesk")"
else
  echo "note: not root (or no systemd-sysusers); the account files were not run"
fi
echo "service: ok"
