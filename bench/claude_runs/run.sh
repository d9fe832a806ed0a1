#!/usr/bin/env bash
# Opens many streamed Claude Code chats at once (a fake `claude` that works
# for a while), hangs all of them up right after their heads, and meanwhile
# reads the phone's chat list and the greeting from another client: prints
# those answers' latencies, how many chats ran and how many were refused, and
# the program's threads and resident memory idle, during the runs and after.
#   bench/claude_runs/run.sh [chats, default 100] [run seconds, default 20] [build folder, default build-release]
# The build folder needs the targets orvel-desktop and orvel_fake_claude; a
# missing build-release is made as a Release tree. BENCH_NO_BUILD=1 takes the
# folder's programs as they are (an older build, to compare with).
set -euo pipefail
cd "$(dirname "$0")/../.."
chats=${1:-100}
run_secs=${2:-20}
build=${3:-build-release}
if [[ ${BENCH_NO_BUILD:-0} != 1 ]]; then
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_WITH_GTK=OFF >/dev/null
  fi
  cmake --build "$build" -j3 --target orvel-desktop orvel_fake_claude >/dev/null
fi
build=$(cd "$build" && pwd)

work=$(mktemp -d)
app_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
code="orvel-bnch-mark-runs"
mkdir -p "$work/bin" "$work/home/.config/com.quarn.orvel.desktop"
ln -s "$build/tests/orvel_fake_claude" "$work/bin/claude"
cat >"$work/home/.config/com.quarn.orvel.desktop/settings.json" <<JSON
{"port": $port, "access_code": "$code", "use_bridge": false}
JSON
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_CONFIG_HOME= XDG_DATA_HOME= PATH="$work/bin:$PATH" \
  FAKE_CLAUDE_DELAY_MS=$((run_secs * 1000)) FAKE_CLAUDE_STDOUT="A reply nobody reads" \
  FAKE_CLAUDE_LOG="$work/claude-calls.jsonl" \
  "$build/orvel-desktop" --minimized >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "http://127.0.0.1:$port/" >/dev/null || { echo "the program did not answer"; cat "$work/app.log"; exit 1; }

python3 - "$port" "$code" "$app_pid" "$chats" "$run_secs" "$work/claude-calls.jsonl" <<'PY'
import json, os, socket, statistics, sys, threading, time

port, code, pid, chats, run_secs, calls_log = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]

def status():
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else ""
    return int(fields["Threads"]), int(fields["VmRSS"]) // 1024

def request(path, method="GET", body=b"", timeout=30):
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {code}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(head + body)
    return s

def answer_ms(path):
    started = time.monotonic()
    try:
        s = request(path)
        while s.recv(65536):
            pass
        s.close()
    except OSError:
        return None
    return (time.monotonic() - started) * 1000

def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]

time.sleep(1)
idle_threads, idle_rss = status()

# The other client: the phone's chat list and the greeting, in turn, all the time.
latencies = {"/v1/orvel/chats": [], "/": []}
unanswered = 0
stop = threading.Event()
def reader():
    global unanswered
    while not stop.is_set():
        for path in latencies:
            ms = answer_ms(path)
            if ms is None:
                unanswered += 1
            else:
                latencies[path].append(ms)
        time.sleep(0.01)
t = threading.Thread(target=reader)
t.start()

# The chats: all sent, each head read, then all hung up at once.
sockets, statuses = [], {}
for n in range(chats):
    body = json.dumps({"model": "claude-cli/sonnet", "stream": True,
                       "messages": [{"role": "user", "content": f"chat {n}"}]}).encode()
    sockets.append(request("/v1/chat/completions", "POST", body))
for s in sockets:
    head = b""
    while b"\r\n\r\n" not in head:
        piece = s.recv(4096)
        if not piece:
            break
        head += piece
    code_text = head.split(b" ", 2)[1].decode() if head.count(b" ") >= 2 else "none"
    statuses[code_text] = statuses.get(code_text, 0) + 1
for s in sockets:
    s.close()
hung_up = time.monotonic()

peak_threads, peak_rss = idle_threads, idle_rss
def calls():
    try:
        with open(calls_log) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0
ran = statuses.get("200", 0)
while calls() < ran and time.monotonic() - hung_up < run_secs + 60:
    th, rss = status()
    peak_threads, peak_rss = max(peak_threads, th), max(peak_rss, rss)
    time.sleep(0.1)
runs_ended = time.monotonic()
stop.set()
t.join()
time.sleep(3)
after_threads, after_rss = status()

print(f"chats: {chats} streamed, hung up after the head: " + ", ".join(f"{v} answered {k}" for k, v in sorted(statuses.items())))
print(f"runs: {calls()} ended, the last {runs_ended - hung_up:.1f} s after the hang-up")
for path, values in latencies.items():
    if values:
        print(f"GET {path:18} {len(values):5} answers  p50 {percentile(values, 0.5):6.1f} ms  p99 {percentile(values, 0.99):6.1f} ms  max {max(values):7.1f} ms")
print(f"unanswered reads: {unanswered}")
print(f"threads: idle {idle_threads}, peak during the runs {peak_threads}, 3 s after they ended {after_threads}")
print(f"resident memory: idle {idle_rss} MiB, peak during the runs {peak_rss} MiB, 3 s after they ended {after_rss} MiB")
PY
