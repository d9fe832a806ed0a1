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
scenario="$PWD/$build/tests/orvel_peers_scenario"

# A private network where the system allows it, a work folder, children
# killed at the end, and the link and send commands of the test program.
source tests/e2e/support.sh
source tests/e2e/peers_support.sh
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
