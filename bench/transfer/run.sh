#!/usr/bin/env bash
# Sends one large file between two copies of the program on 127.0.0.1 and
# compares the throughput with a raw copy of the same file over a loopback
# TCP socket in the same run; samples the resident memory of both copies
# while the file goes over.
#   bench/transfer/run.sh [size in MiB, default 2048] [build folder, default build-release]
# The build folder needs the target orvel_peers_scenario (the test program that
# reads the window's link and send commands from standard input); a missing
# build-release is made as a Release tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
size_mib=${1:-2048}
build=${2:-build-release}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_WITH_GTK=OFF >/dev/null
fi
cmake --build "$build" -j3 --target orvel_peers_scenario >/dev/null
scenario="$build/tests/orvel_peers_scenario"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
within() {
  local tenths=$1; shift
  for ((i = 0; i < tenths; i++)); do "$@" && return 0; sleep 0.1; done
  "$@"
}
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start() {
  local name=$1 pc=$2 code=$3 port
  port=$(free_port)
  mkdir -p "$work/$name/.config/com.quarn.orvel.desktop"
  printf '{"use_bridge": false, "port": %s, "pc_id": "%s", "access_code": "%s"}' "$port" "$pc" "$code" \
    >"$work/$name/.config/com.quarn.orvel.desktop/settings.json"
  printf -v "${name}_port" '%s' "$port"
  mkfifo "$work/$name.in"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/$name" TMPDIR="$work/$name" COMPUTERNAME="PC-$name" \
    "$scenario" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  printf -v "${name}_pid" '%s' "$!"
  exec {fd}>"$work/$name.in"
  printf -v "${name}_fd" '%s' "$fd"
  within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "$name does not answer"
}
more_lines() { [[ $(wc -l <"$1") -gt $2 ]]; }
ask() {
  local fd_var="${1}_fd" before
  before=$(wc -l <"$work/$1.out")
  echo "$2" >&"${!fd_var}"
  within 6000 more_lines "$work/$1.out" "$before" || fail "$1 did not answer '$2'"
  tail -n 1 "$work/$1.out"
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

echo "making a file of $size_mib MiB"
mkdir -p "$work/files"
head -c "$((size_mib * 1048576))" /dev/urandom >"$work/files/big.bin"
cat "$work/files/big.bin" >/dev/null

# The raw copy: the file read in 1 MiB pieces, sent over a loopback socket and
# written to a file on the other end, as the program does.
raw_seconds=$(python3 - "$work/files/big.bin" "$work/raw.bin" <<'PY'
import socket, sys, threading, time
src, dst = sys.argv[1], sys.argv[2]
server = socket.socket(); server.bind(("127.0.0.1", 0)); server.listen(1)
def receive():
    conn, _ = server.accept()
    with open(dst, "wb") as out:
        while True:
            piece = conn.recv(1 << 20)
            if not piece: break
            out.write(piece)
    conn.close()
t = threading.Thread(target=receive); t.start()
start = time.monotonic()
client = socket.create_connection(server.getsockname())
with open(src, "rb") as f:
    while True:
        piece = f.read(1 << 20)
        if not piece: break
        client.sendall(piece)
client.close(); t.join()
print(f"{time.monotonic() - start:.3f}")
PY
)
rm -f "$work/raw.bin"

start a pcaaaa1 orvel-aaaa-aaaa-aaaa
start b pcbbbb2 orvel-bbbb-bbbb-bbbb
[[ $(ask a "link 127.0.0.1:$b_port pcbbbb2") == '{"ok":true}' ]] || fail "link failed"
[[ $(ask b "answer pcaaaa1 allow") == '{"ok":true}' ]] || fail "allow failed"
sleep 1
base_a=$(rss_kb "$a_pid") base_b=$(rss_kb "$b_pid")
peak_a=$base_a peak_b=$base_b
before=$(wc -l <"$work/a.out")
started=$(date +%s.%N)
echo "send PC-b $work/files/big.bin" >&"$a_fd"
while ! more_lines "$work/a.out" "$before"; do
  ra=$(rss_kb "$a_pid") rb=$(rss_kb "$b_pid")
  ((ra > peak_a)) && peak_a=$ra
  ((rb > peak_b)) && peak_b=$rb
  sleep 0.05
done
ended=$(date +%s.%N)
answer=$(tail -n 1 "$work/a.out")
[[ $answer == '{"ok":"Sent big.bin to PC-b'* ]] || fail "sending answered $answer"
cmp -s "$work/files/big.bin" "$work/b/Documents/Orvel/Inbox/big.bin" || fail "the received file differs"

python3 - "$size_mib" "$raw_seconds" "$started" "$ended" "$base_a" "$peak_a" "$base_b" "$peak_b" <<'PY'
import sys
mib, raw, t0, t1 = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
base_a, peak_a, base_b, peak_b = (int(v) for v in sys.argv[5:9])
ours = t1 - t0
print(f"raw loopback copy : {mib / raw:8.1f} MiB/s ({raw:.2f} s)")
print(f"program to program: {mib / ours:8.1f} MiB/s ({ours:.2f} s), {100 * raw / ours:.0f} % of raw (target 80 %)")
print(f"sender resident   : {base_a / 1024:.1f} MiB before, +{(peak_a - base_a) / 1024:.1f} MiB at most (target 64)")
print(f"receiver resident : {base_b / 1024:.1f} MiB before, +{(peak_b - base_b) / 1024:.1f} MiB at most (target 64)")
PY
