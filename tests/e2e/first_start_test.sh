#!/usr/bin/env bash
# First start on an empty HOME, headless: identity.json and settings.json
# appear in the application data folder with the same PC id, readable by the
# user alone; the program keeps running and a stop ends it with 0. A later
# start leaves identity.json alone and serves on the settings' port, and after
# settings.json is lost it takes the PC id back from identity.json.
set -euo pipefail
app="$1"
# A true first start turns the relay bridge on and listens on 8787, so it is
# made only in a network namespace with nothing but loopback (support.sh
# enters one where the system allows it); elsewhere HOME starts with a
# settings.json that turns the bridge off and gives a free port.
source "$(dirname "$0")/support.sh"

home="$work/home"
mkdir -p "$home"
data="$home/.config/com.quarn.orvel.desktop"

run_once() {  # run_once LOG [ARGS... -- CHECK]: start, wait for the files, check, stop with 0
  local log=$1; shift
  local args=() check=()
  while (($#)) && [[ $1 != -- ]]; do args+=("$1"); shift; done
  (($#)) && { shift; check=("$@"); }
  env -u DISPLAY -u WAYLAND_DISPLAY -u APPDATA -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u LOCALAPPDATA \
    HOME="$home" TMPDIR="$work" "$app" "${args[@]}" 2>"$work/$log" &
  local pid=$!
  pids+=($pid)
  within 100 test -s "$data/identity.json" || fail "identity.json did not appear"
  within 100 test -s "$data/settings.json" || fail "settings.json did not appear"
  within 100 grep -q "no display" "$work/$log" || fail "no headless notice"
  if ((${#check[@]})); then within 100 "${check[@]}" || fail "$log: ${check[*]} failed"; fi
  sleep 0.5
  kill -0 "$pid" 2>/dev/null || fail "the program did not keep running"
  kill -TERM "$pid"
  wait_for_end "$pid"
  [[ $code == 0 ]] || fail "the program ended with $code"
}

# The value of a top-level text key in one of our pretty files.
value() { sed -n "s/^  \"$2\": \"\(.*\)\",\{0,1\}\$/\1/p" "$1"; }

# The default port only where nothing but loopback exists to reach it.
only_loopback() { [[ -z $(ip -o addr show 2>/dev/null | grep -v -E ' (127\.0\.0\.1|::1)/') ]]; }
if [[ -n ${ORVEL_E2E_LOOPBACK_ONLY:-} ]] && only_loopback; then
  [[ -z $(ls -A "$home") ]] || fail "HOME is not empty"
  port=8787
else
  echo "note: no private network namespace here; the first start has the relay bridge off and a free port"
  test_settings "$home"
fi
run_once first.log

# identity.json: the three keys in order, secrets protected, no final line feed.
mapfile -t lines <"$data/identity.json"
[[ ${#lines[@]} == 5 && ${lines[0]} == "{" && ${lines[4]} == "}" ]] || fail "identity.json is not 5 lines: $(cat "$data/identity.json")"
[[ ${lines[1]} =~ ^\ \ \"pc_id\":\ \"[a-hjkmnp-z2-9]{8}\",$ ]] || fail "pc_id line: ${lines[1]}"
[[ ${lines[2]} =~ ^\ \ \"pc_secret\":\ \"prot1:[A-Za-z0-9+/=]+\",$ ]] || fail "pc_secret line: ${lines[2]}"
[[ ${lines[3]} =~ ^\ \ \"access_code\":\ \"prot1:[A-Za-z0-9+/=]+\"$ ]] || fail "access_code line: ${lines[3]}"
[[ -z $(tail -c 1 "$data/identity.json") ]] && fail "identity.json ends with a line feed"

# settings.json: the same PC id; both files are the user's alone.
pc_id=$(value "$data/identity.json" pc_id)
[[ $(value "$data/settings.json" pc_id) == "$pc_id" ]] || fail "settings.json holds another PC id"
[[ $(head -n 2 "$data/settings.json" | tail -n 1) == "  \"port\": $port," ]] || fail "settings.json does not start with the port"
for f in identity.json settings.json; do
  [[ $(stat -c %a "$data/$f") == 600 ]] || fail "$f is not 0600"
done

# A later start reads identity.json and leaves it as it is; its local API
# server listens on the port of the settings (plain values are read as they
# stand) and greets on 127.0.0.1.
port=$(free_port) || fail "no free port"
printf '{"use_bridge": false, "port": %s}' "$port" >"$data/settings.json"
cp "$data/identity.json" "$work/identity.before"
greeting() {
  timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port
    printf 'GET /v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
    cat <&3" 2>/dev/null | grep -q "Orvel Desktop is running"
}
run_once second.log --minimized -- greeting
cmp -s "$data/identity.json" "$work/identity.before" || fail "a normal start rewrote identity.json"
grep -q "^  \"port\": $port,\$" "$data/settings.json" || fail "settings.json lost its port"

# settings.json lost: the PC id comes back from identity.json, whose plain
# values are read as they stand and left in place. Without settings the
# program listens on 8787 and reaches for the relay, so this start is made in
# the private network only.
if [[ -z ${ORVEL_E2E_LOOPBACK_ONLY:-} ]] || ! only_loopback; then
  echo "note: no private network namespace here; the start without settings.json is left out"
  echo "first start writes identity.json and settings.json: ok"
  exit 0
fi
printf '{\n  "pc_id": "e2eid234",\n  "pc_secret": "plain-secret",\n  "access_code": "orvel-aaaa-bbbb-cccc"\n}' \
  >"$data/identity.json"
cp "$data/identity.json" "$work/identity.plain"
rm "$data/settings.json"
run_once third.log
[[ $(value "$data/settings.json" pc_id) == e2eid234 ]] || fail "the PC id did not come back from identity.json"
cmp -s "$data/identity.json" "$work/identity.plain" || fail "identity.json changed after settings.json was lost"

echo "first start writes identity.json and settings.json: ok"
