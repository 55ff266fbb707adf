# Shared by scripts/render-window and bench/window: a private X server (Xvfb) on a free
# display number, ended when the calling script exits. Source it, then `start_xvfb`
# (a 1920x1080 screen unless `xvfb_screen` says otherwise).
start_xvfb() {
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ] && continue
    Xvfb ":$n" -screen 0 "${xvfb_screen:-1920x1080x24}" -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    # The server is up once its socket exists (or it has given up on this number).
    for _ in $(seq 100); do
      [ -S "/tmp/.X11-unix/X${n}" ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -S "/tmp/.X11-unix/X${n}" ]; then
      export DISPLAY=":$n"
      return 0
    fi
  done
  echo "no display for Xvfb" >&2
  return 1
}

stop_xvfb() {
  if [ -n "${xvfb_pid:-}" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}

# vesk-sim with the given arguments, serving until fd 3 closes; fills `ports`.
start_sim() {
  mkfifo sim.in
  "$top/build/vesk-sim" "$@" <sim.in >sim.out 2>sim.err &
  sim_pid=$!
  exec 3>sim.in
  for _ in $(seq 100); do grep -q '^ready$' sim.out && break; sleep 0.1; done
  grep -q '^ready$' sim.out || { echo "vesk-sim did not start:"; cat sim.err; return 1; }
  mapfile -t ports < <(awk '/^dev[0-9]+ /{print $2}' sim.out)
}

stop_sim() {
  exec 3>&- 2>/dev/null || true
  wait "${sim_pid:-}" 2>/dev/null || true
}

# A window settings file for QuarvK at 1000000 baud, image $1, every row on its device.
write_window_settings() {
  {
    printf '[general]\nbaudrate = 1000000\nparity = NONE\nflowcontrol = NONE\n'
    printf 'fw_name = %s\noffset = 0\nlength = 0\n' "$1"
    printf 'keep_data = True\nkeep_wifi_cal = True\nreset_dev = True\nfactory_mode = False\n'
    printf 'verification = True\nsave_log = False\nchip_select = QuarvK\nflash_pin = QuadIOS0\n\n'
    printf '[quarvv]\ndownload_mode = 1\nchip_erase = False\n\n[ui]\ntheme = light\n\n'
    for i in $(seq 0 9); do
      printf '[item%d]\nactive = True\nserial = %d\nport = %s\n\n' $((i + 1)) $((i + 1)) "${ports[$i]}"
    done
  } >vesk.ini
}
