#!/usr/bin/env bash
# A model server reached by a host name, as every upstream on a real network
# is: the program sits on a private address of a veth pair, a hosts file of
# its own (bind-mounted in a private mount namespace) names the server, and
# the OpenAI Node SDK chats through the program from that private address.
# Streamed events reach the SDK as the server sends them, right after the
# start and again after the server has dropped the kept connection; a whole
# answer after such a drop comes at once.
set -euo pipefail
app="$1"
# A network and mount namespace of its own: the name is ours alone to give.
# The mark is the mount namespace it came from, so that the hosts file is
# only ever replaced in another.
if [[ -z ${ORVEL_E2E_NAMED:-} ]] && command -v ip >/dev/null && unshare -rnm true 2>/dev/null; then
  exec env ORVEL_E2E_NAMED="$(readlink /proc/self/ns/mnt)" ORVEL_E2E_LOOPBACK_ONLY=1 unshare -rnm \
    bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
source "$(dirname "$0")/support.sh"
[[ -n ${ORVEL_E2E_NAMED:-} && $(readlink /proc/self/ns/mnt) != "$ORVEL_E2E_NAMED" ]] && in_own_network ||
  skip "no private network and mount namespace here"
build="$(cd "$(dirname "$app")" && pwd)"
sdk="$build/e2e-node/node_modules"
command -v node >/dev/null || skip "node is not installed (scripts/install-deps installs it)"
[[ -f $sdk/openai/package.json ]] || skip "the OpenAI Node SDK is not installed (scripts/install-deps installs it)"

# A private address whose other end no one holds, and a name for it.
ip link add orvel0 type veth peer name orvel1
ip addr add 10.78.0.1/24 dev orvel0
ip link set orvel0 up
printf '127.0.0.1 localhost\n10.78.0.1 upstream.test\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts || skip "the hosts file can't be replaced here"

python3 "$(dirname "$0")/named_upstream.py" 10.78.0.1 >"$work/upstream.out" 2>"$work/upstream.log" &
pids+=($!)
within 50 test -s "$work/upstream.out" || fail "the model server did not start"
upstream_port=$(head -n 1 "$work/upstream.out")

port=$(free_port) || fail "no free port"
code="orvel-named-upstream-code"
data="$work/.config/com.quarn.orvel.desktop"
mkdir -p "$data"
printf '{"port": %s, "use_bridge": false, "access_code": "%s", "ollama_url": "http://upstream.test:%s/"}' \
  "$port" "$code" "$upstream_port" >"$data/settings.json"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" TMPDIR="$work" "$app" 2>"$work/app.log" &
pids+=($!)
within 100 bash -c "exec 3<>/dev/tcp/10.78.0.1/$port" 2>/dev/null || fail "the program does not listen on 10.78.0.1"

chat() {
  timeout 60 node "$(dirname "$0")/named_upstream.cjs" "$sdk" "http://10.78.0.1:$port/v1" "$code" "$1" \
    2>"$work/sdk.log" || fail "the SDK's $1 chat failed: $(cat "$work/sdk.log")"
}
# Every event within half a second of being sent, all eight of them.
check_stream() {
  python3 -c '
import json, sys
seen = json.loads(sys.argv[1])
late = [d for d in seen["delays"] if d > 500]
assert len(seen["delays"]) == 8 and not late, "%s: %s" % (sys.argv[2], seen)
' "$1" "$2" || fail "events did not arrive as they were sent"
}
# Waits until the server has closed every connection it had: the program's
# kept one went idle and was dropped.
all_dropped() {
  local log="$work/upstream.log"
  (( $(grep -c "connection opened" "$log") == $(grep -c "connection closed" "$log") ))
}
wait_for_drop() { within 50 all_dropped || fail "the server never dropped the kept connection"; }

check_stream "$(chat stream)" "right after the start"
wait_for_drop
check_stream "$(chat stream)" "after the kept connection was dropped"
wait_for_drop
whole=$(chat whole)
python3 -c '
import json, sys
seen = json.loads(sys.argv[1])
assert seen["text"] == "whole" and seen["ms"] < 2000, seen
' "$whole" || fail "a whole answer after a dropped connection was slow: $whole"
echo "a named upstream streams as it sends, before and after its connection went idle: ok"
