#!/usr/bin/env bash
# Installs vesk into a staging folder (DESTDIR) and runs the installed program from
# there: what the installation holds (the udev rule for the adapters' latency timer and
# the unit template among it), the headless installation's files beside the window's
# and its refusal of the window, --help, --version and -help, one download into a simulated device, which
# must end OK with the image in the device's flash and a line in the per-board record,
# and the folders the installed program searches for a flash loader: VESK_DATA_DIR, the
# site folder, then the installed data folder, and no folder that cannot hold one.
# Arguments: the cmake program, the build folder, the vesk-sim program.
set -euo pipefail
cmake_bin=$1
build=$2
sim_bin=$3
src=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d)
sim_pid=""
stop_sim() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$sim_pid" ]; then wait "$sim_pid" 2>/dev/null || true; fi
  sim_pid=""
}
cleanup() {
  stop_sim
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$work/stage" "$cmake_bin" --install "$build" --prefix /usr >/dev/null
DESTDIR="$work/stage-headless" "$cmake_bin" --install "$build" --prefix /usr --component headless >/dev/null
root="$work/stage/usr"
vesk="$root/bin/vesk"
[ -x "$vesk" ] || fail "no bin/vesk"
[ -d "$root/share/vesk/data" ] || fail "no share/vesk/data"
[ -f "$root/share/man/man1/vesk.1.gz" ] || [ -f "$root/share/man/man1/vesk.1" ] || fail "no manual page"
[ -f "$root/share/applications/vesk.desktop" ] || fail "no desktop entry"
grep -qx 'Exec=vesk --station' "$root/share/applications/vesk.desktop" || fail "the desktop entry does not start vesk --station"
[ -f "$root/share/pixmaps/vesk.png" ] || fail "no icon"
[ -f "$root/share/doc/vesk/copyright" ] || fail "no copyright file"
[ -f "$root/share/doc/vesk/changelog.Debian.gz" ] || [ -f "$root/share/doc/vesk/changelog.Debian" ] || fail "no changelog"
if readelf -d "$vesk" 2>/dev/null | grep -E 'RPATH|RUNPATH' | grep -qF "$build"; then
  fail "the installed program still looks for libraries in the build folder"
fi

# The two packages' files: the headless one holds everything the window's does but the
# window's own files (the desktop entry, its icon, the data folder that holds only the
# icon), and nothing else; both hold the program, the unit and the documentation.
files() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./|/|' | sort); }
files "$work/stage" >"$work/window.files"
# (the headless package's documentation is in its own folder, doc/vesk-headless)
files "$work/stage-headless" | sed 's|^/usr/share/doc/vesk-headless/|/usr/share/doc/vesk/|' | sort >"$work/headless.files"
expected_window_only=$(printf '%s\n' /usr/share/applications/vesk.desktop /usr/share/pixmaps/vesk.png \
  /usr/share/vesk/data/vesk.png /usr/share/lintian/overrides/vesk | sort)
[ "$(comm -23 "$work/window.files" "$work/headless.files")" = "$expected_window_only" ] ||
  fail "files only in the window's installation: $(comm -23 "$work/window.files" "$work/headless.files")"
[ "$(comm -13 "$work/window.files" "$work/headless.files")" = /usr/share/lintian/overrides/vesk-headless ] ||
  fail "files only in the headless installation: $(comm -13 "$work/window.files" "$work/headless.files")"
for f in /usr/bin/vesk /usr/lib/systemd/system/vesk-produce@.service /usr/lib/udev/rules.d/60-vesk-latency-timer.rules \
         /usr/share/doc/vesk/README.md.gz /usr/share/doc/vesk/copyright /usr/share/doc/vesk/examples/profile.ini \
         /usr/share/man/man1/vesk.1.gz; do
  grep -qxF "$f" "$work/headless.files" || fail "the headless installation lacks $f"
done
headless="$work/stage-headless/usr/bin/vesk"
if readelf -d "$headless" | grep NEEDED | grep -qE 'Qt6(Gui|Quick|Qml)'; then
  fail "the headless program links the window's libraries: $(readelf -d "$headless" | grep NEEDED)"
fi
out=$(cd "$work" && QT_QPA_PLATFORM=offscreen "$headless" 2>&1) && fail "the headless program's window start must end with status 1"
[ "$out" = "this vesk has no window (headless package); use vesk -help to get usage of command mode" ] ||
  fail "the headless program's window start said: $out"
[ ! -e "$work/vesk.ini" ] || fail "the headless program's refused window start created vesk.ini"

# The unit template: production in the station folder its instance names, the journal as
# its output, an ordered stop by SIGTERM, restart after any end, exit status 1 a success
# (its sandbox and the maintainer scripts: tests/install/service_test.sh).
unit="$root/lib/systemd/system/vesk-produce@.service"
for line in 'ExecStart=/usr/bin/vesk --station /srv/vesk/%i -produce' 'KillSignal=SIGTERM' 'Restart=always' \
            'SuccessExitStatus=1' 'StandardOutput=journal' 'User=vesk'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
  # Verified as an instance, with the staged program in place of /usr/bin/vesk.
  mkdir -p "$work/units"
  sed "s|/usr/bin/vesk|$root/bin/vesk|" "$unit" >"$work/units/vesk-produce@line3.service"
  if ! verify=$(cd "$work/units" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
                  "$work/units/vesk-produce@line3.service" 2>&1); then
    fail "systemd-analyze verify: $verify"
  fi
  if grep -v -e 'Failed to .*bus' -e 'System has not been booted with systemd' <<<"$verify" | grep -q .; then
    fail "systemd-analyze verify: $verify"
  fi
else
  echo "note: no systemd-analyze here; the unit file was checked by its lines only"
fi

# The udev rule: for a USB serial adapter that has a latency timer, the dialout group
# gets write access to it. Its commands are run on a file of the test's own in place
# of /sys%p/latency_timer.
rule_file="$root/lib/udev/rules.d/60-vesk-latency-timer.rules"
[ -f "$rule_file" ] || fail "no udev rule in lib/udev/rules.d"
rules=$(grep -v '^#' "$rule_file" | grep .)
[ "$(wc -l <<<"$rules")" -eq 2 ] || fail "the udev rules are not two lines: $rules"
grep -qxF 'SUBSYSTEM=="tty", SUBSYSTEMS=="usb", TAG+="uaccess"' <<<"$rules" ||
  fail "no uaccess tag for the seat user: $rules"
rule=$(grep latency_timer <<<"$rules")
# The run log's hint for a timer it cannot write quotes this very rule.
hint=$(sed -n 's/^inline constexpr const char\* latency_udev_rule = "\(.*\)";$/\1/p' \
         "$(dirname "$0")/../../src/serial/adapter_latency.h" | sed 's/\\"/"/g')
[ "$hint" = "$rule" ] || fail "the run log's udev hint is not the shipped rule:
hint: $hint
rule: $rule"
# The icon is shipped once: pixmaps holds a link to the data folder's file.
[ "$(readlink "$root/share/pixmaps/vesk.png")" = ../vesk/data/vesk.png ] || fail "the icon in pixmaps is not a link to the data folder's"
# The account and its home for the unit.
grep -qx 'u vesk - "vesk production station" /var/lib/vesk' "$root/lib/sysusers.d/vesk.conf" || fail "no sysusers.d entry for vesk"
grep -qx 'd /var/lib/vesk 0700 vesk vesk -' "$root/lib/tmpfiles.d/vesk.conf" || fail "no tmpfiles.d entry for vesk's home"
# The packaged README points at no picture it does not ship, and its pages go with it.
if zcat -f "$root/share/doc/vesk/README.md"* | grep -q '](docs/[^)]*\.png)'; then fail "the packaged README links pictures it does not ship"; fi
for page in "$src"/docs/*.md; do
  shipped=$(ls "$root/share/doc/vesk/docs/$(basename "$page")"* 2>/dev/null | head -1)
  [ -n "$shipped" ] || fail "the package lacks docs/$(basename "$page")"
  if zcat -f "$shipped" | grep -q '](\?[^)]*\.png)'; then fail "docs/$(basename "$page") links pictures the package does not ship"; fi
done
for part in 'ACTION=="add"' 'SUBSYSTEM=="usb-serial"' 'TEST=="latency_timer"'; do
  grep -qF "$part" <<<"$rule" || fail "the udev rule lacks $part: $rule"
done
mkdir -p "$work/sys/dev"
timer="$work/sys/dev/latency_timer"
echo 16 >"$timer"
chmod 0644 "$timer"
runs=$(grep -o 'RUN+="[^"]*"' <<<"$rule" | sed -e 's/^RUN+="//' -e 's/"$//' -e "s|/sys%p|$work/sys/dev|g")
[ -n "$runs" ] || fail "the udev rule runs nothing: $rule"
if getent group dialout >/dev/null && { [ "$(id -u)" -eq 0 ] || id -nG | grep -qw dialout; }; then
  while IFS= read -r cmd; do
    sh -c "$cmd" || fail "the udev rule's command failed: $cmd"
  done <<<"$runs"
  [ "$(stat -c %G "$timer")" = dialout ] || fail "the rule does not give latency_timer to dialout"
  [ "$(stat -c %a "$timer")" = 664 ] || fail "the rule does not let the group write latency_timer: $(stat -c %a "$timer")"
  [ "$(cat "$timer")" = 16 ] || fail "the rule changed the timer's value"
else
  echo "note: no dialout group to give the file to here; the rule's commands were not run"
fi

# The maintainer script triggers udev only where udev runs: without udevadm (a chroot,
# a container) it succeeds and does nothing.
postinst="$(dirname "$0")/../../packaging/postinst"
env PATH=/nonexistent /bin/sh "$postinst" configure || fail "postinst fails where udev does not run"
grep -q 'udevadm trigger' "$postinst" || fail "postinst does not trigger udev for adapters already plugged in"

mkdir "$work/run"
cd "$work/run"

# --help, -h and --version: standard output, status 0, no window (no display is named,
# so a window start would fail) and no vesk.ini.
no_display=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
for opt in --help -h; do
  "${no_display[@]}" "$vesk" "$opt" >opt.out 2>opt.err || fail "$opt did not end with status 0: $(cat opt.out opt.err)"
  head -n 1 opt.out | grep -qx 'usage:' || fail "$opt printed no usage text: $(cat opt.out)"
  grep -q 'current setting is QuarvK' opt.out || fail "$opt: no current chip in the usage text"
  [ ! -s opt.err ] || fail "$opt wrote on standard error: $(cat opt.err)"
done
"${no_display[@]}" "$vesk" --version >opt.out 2>opt.err || fail "--version did not end with status 0"
[ "$(cat opt.out)" = "vesk 2.1.0_beta" ] || fail "--version printed: $(cat opt.out opt.err)"
[ ! -e vesk.ini ] || fail "--help or --version created vesk.ini"
rm -f opt.out opt.err

"$vesk" -help >help.out 2>help.err && fail "-help must end with status 1"
grep -q '^usage:' help.out || fail "no usage text: $(cat help.out help.err)"
grep -q 'command finish' help.err || fail "no 'command finish'"

# One simulated device of MODEL; it serves until its stdin (a fifo held on fd 3) closes.
start_sim() {
  local model=$1 dump=$2
  rm -f sim.in sim.out sim.err
  mkfifo sim.in
  "$sim_bin" --model "$model" --count 1 --dump "$dump" <sim.in >sim.out 2>sim.err &
  sim_pid=$!
  exec 3>sim.in
  for _ in $(seq 200); do grep -q '^ready$' sim.out && break; sleep 0.1; done
  grep -q '^ready$' sim.out || fail "vesk-sim did not start: $(cat sim.err)"
  port=$(awk '/^dev0 /{print $2}' sim.out)
}

# The settings file of one slot: the chip, its rate and its address.
write_ini() {
  cat >vesk.ini <<INI
[general]
baudrate = $2
parity = NONE
flowcontrol = NONE
fw_name = fw.bin
offset = $3
length = 0
keep_data = False
keep_wifi_cal = False
reset_dev = True
factory_mode = False
verification = True
save_log = $4
chip_select = $1
flash_pin = DualIOS0

[item1]
active = True
port = $port
INI
}

start_sim QuarvK "$work/dump"
head -c 20000 /dev/urandom >fw.bin
write_ini QuarvK 921600 0 False
"$vesk" -download >dl.out 2>dl.err && fail "-download must end with status 1"
stop_sim
grep -q "status: \['OK " dl.out || fail "the download did not end OK: $(cat dl.out dl.err)"
cmp -s -n 20000 fw.bin "$work/dump/flash0.bin" || fail "the device's flash does not hold the image"
[ "$(wc -l <vesk-records.jsonl)" -eq 1 ] || fail "not one record line"
grep -q '"status":"OK"' vesk-records.jsonl || fail "the record does not say OK: $(cat vesk-records.jsonl)"

# The loader folders. Without the loader anywhere, the run log names the folders
# searched: VESK_DATA_DIR's first when it is set, then the site folder, then the
# installed data folder, and never bin/data beside the program.
site=/usr/local/share/vesk/data
shipped="$root/share/vesk/data"
if [ -e "$site/floader_tx6130.bin" ]; then
  echo "note: this machine has a TX6130 loader in $site; the search without a loader was not run"
else
  for env_dir in "" "$work/loaders"; do
    rm -f log_*.txt
    start_sim TX6130 "$work/dump-none"
    write_ini TX6130 1500000 0x8000000 True
    if [ -n "$env_dir" ]; then
      VESK_DATA_DIR="$env_dir" "$vesk" -download >dl.out 2>dl.err || true
    else
      env -u VESK_DATA_DIR "$vesk" -download >dl.out 2>dl.err || true
    fi
    stop_sim
    grep -q "status: \['UCFG Fail'" dl.out || fail "a missing loader did not fail the slot: $(cat dl.out dl.err)"
    line=$(grep -h 'floader_tx6130.bin' log_*.txt | head -n 1)
    [ -n "$line" ] || fail "the run log does not name the missing loader: $(cat log_*.txt)"
    searched=${line#*searched: }
    expected="$site, $shipped)"
    [ -n "$env_dir" ] && expected="$env_dir, $expected"
    [ "$searched" = "$expected" ] || fail "folders searched: '$searched', expected '$expected'"
  done
fi

# A loader in the site folder is used. The site folder is a system folder: the test
# puts its own in place in a private mount namespace, where it can.
if [ -d /usr/local/share ] && unshare -rm true 2>/dev/null; then
  mkdir -p "$work/local-share/vesk/data"
  head -c 2500 /dev/urandom >"$work/local-share/vesk/data/floader_tx6130.bin"
  start_sim TX6130 "$work/dump-site"
  write_ini TX6130 1500000 0x8000000 False
  env -u VESK_DATA_DIR unshare -rm sh -c 'mount --bind "$1" /usr/local/share && exec "$2" -download' \
    sh "$work/local-share" "$vesk" >dl.out 2>dl.err || true
  stop_sim
  grep -q "status: \['OK " dl.out || fail "the loader in the site folder was not used: $(cat dl.out dl.err)"
  cmp -s -n 20000 fw.bin "$work/dump-site/flash0.bin" || fail "the device's flash does not hold the image"
else
  echo "note: no private mount namespace here; a loader in the site folder was not tried"
fi
echo "staged install works"
