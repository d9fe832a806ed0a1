#!/usr/bin/env bash
# Measures the local API server against nginx serving a file of the same size.
# Builds a Release binary, starts it headless on a free loopback port with its
# own HOME, and drives both with wrk (10 s, 64 keep-alive connections each).
#   bench/server.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
conns=${2:-64}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
if ((${#need[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

if [[ ! -f build-release/build.ninja ]]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_WITH_GTK=OFF >/dev/null
fi
cmake --build build-release --target orvel-desktop >/dev/null

work=$(mktemp -d)
app_pid=""; nginx_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
app_port=$(free_port)
nginx_port=$(free_port)
code="orvel-bnch-mark-test"

# The program reads its settings from the roaming data folder of this HOME.
mkdir -p "$work/home/.config/com.quarn.orvel.desktop"
cat > "$work/home/.config/com.quarn.orvel.desktop/settings.json" <<JSON
{"port": $app_port, "access_code": "$code", "use_bridge": false}
JSON
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_CONFIG_HOME= XDG_DATA_HOME= \
  build-release/orvel-desktop --minimized >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$app_port/" >/dev/null 2>&1 && break
  sleep 0.1
done
greeting=$(curl -fs "http://127.0.0.1:$app_port/") || { echo "the program did not answer"; cat "$work/app.log"; exit 1; }

mkdir -p "$work/nginx/html" "$work/nginx/logs"
printf '%s' "$greeting" > "$work/nginx/html/index.txt"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events {}
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/html;
    location = / { default_type text/plain; try_files /index.txt =404; }
  }
}
CONF
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$nginx_port/" >/dev/null 2>&1 && break
  sleep 0.1
done

# wrk --latency: prints "Requests/sec:" and the 50% / 99% lines.
measure() {
  local name=$1; shift
  local out
  out=$(wrk -t2 -c"$conns" -d"${secs}s" --latency "$@")
  local rps p50 p99
  rps=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-28s %12s req/s   p50 %9s   p99 %9s\n' "$name" "$rps" "$p50" "$p99" >&2
  echo "$rps"
}

echo "wrk: ${secs}s, $conns connections, 2 threads; nginx with its default worker count (1)" >&2
nginx_rps=$(measure "nginx static file" "http://127.0.0.1:$nginx_port/")
greet_rps=$(measure "orvel GET /" "http://127.0.0.1:$app_port/")
guard_rps=$(measure "orvel GET /v1/orvel/devices" -H "authorization: Bearer $code" \
  "http://127.0.0.1:$app_port/v1/orvel/devices")

python3 - "$nginx_rps" "$greet_rps" "$guard_rps" <<'PY'
import sys
nginx, greet, guard = map(float, sys.argv[1:])
print(f"greeting / nginx:        {greet / nginx:6.2f}   (target 0.50 or better)")
print(f"guarded  / greeting:     {guard / greet:6.2f}   (target 0.60 or better)")
PY
