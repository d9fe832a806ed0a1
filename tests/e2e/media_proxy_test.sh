#!/usr/bin/env bash
# The media tool proxy against the running program: a tool on a loopback port
# (Python's own HTTP server) reached through the API with its path and query,
# its answer passed back byte for byte, and the ports that are no tools refused.
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
command -v curl >/dev/null || fail "curl is missing"
command -v python3 >/dev/null || fail "python3 is missing"

home="$work/home"
data="$home/.config/com.quarn.orvel.desktop"
mkdir -p "$data" "$work/tool/out put"
port=$(free_port) || fail "no free port"
tool_port=$(free_port) || fail "no free port"
printf '{"port": %s, "use_bridge": false, "access_code": "e2e-code"}' "$port" >"$data/settings.json"
head -c 2000000 /dev/urandom >"$work/tool/out put/picture.png"
python3 -m http.server "$tool_port" --bind 127.0.0.1 --directory "$work/tool" >"$work/tool.log" 2>&1 &
pids+=($!)
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" TMPDIR="$work" "$app" 2>"$work/app.log" &
pids+=($!)
within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "the server did not start"
within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$tool_port" 2>/dev/null || fail "the tool did not start"

base="http://127.0.0.1:$port/v1/orvel/media/tool"
fetch() { curl -s -m 30 -o "$work/body" -D "$work/head" -w '%{http_code}' -H "Authorization: Bearer e2e-code" "$@"; }

status=$(fetch "$base/$tool_port/out%20put/picture.png?size=big")
[[ $status == 200 ]] || fail "picture: $status"
cmp -s "$work/tool/out put/picture.png" "$work/body" || fail "picture: the bytes differ"
grep -qi '^content-type: image/png' "$work/head" || fail "picture: $(cat "$work/head")"
grep -qi '^last-modified:' "$work/head" && fail "picture: the tool's other headers came along"
grep -q 'GET /out%20put/picture.png?size=big ' "$work/tool.log" || fail "tool saw: $(cat "$work/tool.log")"

status=$(fetch "$base/$tool_port/missing")
[[ $status == 404 ]] || fail "missing: $status"

for refused in 1023 "$port"; do
  status=$(fetch "$base/$refused/x")
  [[ $status == 400 && $(cat "$work/body") == *"That port isn't one of your AI tools."* ]] \
    || fail "port $refused: $status $(cat "$work/body")"
done

closed=$(free_port) || fail "no free port"
status=$(fetch "$base/$closed/x")
[[ $status == 502 && $(cat "$work/body") == "nothing on that port" ]] || fail "closed port: $status $(cat "$work/body")"

status=$(curl -s -m 30 -o /dev/null -w '%{http_code}' "$base/$tool_port/out%20put/picture.png")
[[ $status == 401 ]] || fail "without the code: $status"
echo ok
