#!/usr/bin/env bash
# Installs vesk into a staging folder (DESTDIR) and runs the installed program from
# there: the usage text, and one download into a simulated device, which must end OK
# with the image in the device's flash and a line in the per-board record.
# Arguments: the cmake program, the build folder, the vesk-sim program.
set -euo pipefail
cmake_bin=$1
build=$2
sim_bin=$3

work=$(mktemp -d)
sim_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$sim_pid" ]; then wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$work/stage" "$cmake_bin" --install "$build" --prefix /usr >/dev/null
root="$work/stage/usr"
vesk="$root/bin/vesk"
[ -x "$vesk" ] || fail "no bin/vesk"
[ -d "$root/share/vesk/data" ] || fail "no share/vesk/data"
[ -f "$root/share/man/man1/vesk.1.gz" ] || [ -f "$root/share/man/man1/vesk.1" ] || fail "no manual page"
[ -f "$root/share/applications/vesk.desktop" ] || fail "no desktop entry"
[ -f "$root/share/pixmaps/vesk.png" ] || fail "no icon"
if readelf -d "$vesk" 2>/dev/null | grep -E 'RPATH|RUNPATH' | grep -qF "$build"; then
  fail "the installed program still looks for libraries in the build folder"
fi

mkdir "$work/run"
cd "$work/run"

"$vesk" -help >help.out 2>help.err && fail "-help must end with status 1"
grep -q '^usage:' help.out || fail "no usage text: $(cat help.out help.err)"
grep -q 'command finish' help.err || fail "no 'command finish'"

# One simulated device; it serves until its stdin (a fifo held on fd 3) closes.
mkfifo sim.in
"$sim_bin" --model QuarvK --count 1 --dump "$work/dump" <sim.in >sim.out 2>sim.err &
sim_pid=$!
exec 3>sim.in
for _ in $(seq 200); do grep -q '^ready$' sim.out && break; sleep 0.1; done
grep -q '^ready$' sim.out || fail "vesk-sim did not start: $(cat sim.err)"
port=$(awk '/^dev0 /{print $2}' sim.out)

head -c 20000 /dev/urandom >fw.bin
cat >vesk.ini <<INI
[general]
baudrate = 921600
parity = NONE
flowcontrol = NONE
fw_name = fw.bin
offset = 0
length = 0
keep_data = False
keep_wifi_cal = False
reset_dev = True
factory_mode = False
verification = True
save_log = False
chip_select = QuarvK
flash_pin = DualIOS0

[item1]
active = True
port = $port
INI

"$vesk" -download >dl.out 2>dl.err && fail "-download must end with status 1"
exec 3>&-
wait "$sim_pid" || true
sim_pid=""
grep -q "status: \['OK " dl.out || fail "the download did not end OK: $(cat dl.out dl.err)"
cmp -s -n 20000 fw.bin "$work/dump/flash0.bin" || fail "the device's flash does not hold the image"
[ "$(wc -l <vesk-records.jsonl)" -eq 1 ] || fail "not one record line"
grep -q '"status":"OK"' vesk-records.jsonl || fail "the record does not say OK: $(cat vesk-records.jsonl)"
echo "staged install works"
