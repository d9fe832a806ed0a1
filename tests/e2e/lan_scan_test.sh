#!/usr/bin/env bash
# The scan of the Other PCs page on a real private network, not on loopback
# literals: this PC has 10.77.0.1/24 on one end of a veth pair. With the other
# end held by no one, every probe goes nowhere: three scans in a row each
# answer with nothing and the program lives on. Then the other end moves into
# a second network namespace where another copy of the program listens on
# 10.77.0.2, and the scan finds it.
set -euo pipefail
source "$(dirname "$0")/support.sh"
scenario="$(dirname "$2")/orvel_peers_scenario"
[[ -x $scenario ]] || fail "no $scenario"
source "$(dirname "$0")/peers_support.sh"
# support.sh made this network namespace where the system allows it; the
# scan must never probe the machine's own networks.
in_own_network || skip "no network namespace of this test's own here"
command -v nsenter >/dev/null || skip "nsenter is missing"

ip link add v0 type veth peer name v1
ip addr add 10.77.0.1/24 dev v0
ip link set v0 up

start a pcaaaa1 orvel-aaaa-aaaa-aaaa --network real
for round in 1 2 3; do
  found=$(ask a scan)
  [[ $found == '[]' ]] || fail "scan $round on a silent network found $found"
  kill -0 "$a_pid" 2>/dev/null || fail "the program died in scan $round"
done

# The second namespace, held by a child that does nothing; the veth's other
# end moves there and another copy listens on it, on the port the scan probes.
unshare -n sleep 600 &
holder=$!
pids+=($holder)
within 50 nsenter -t "$holder" -n true 2>/dev/null || fail "the second namespace did not come up"
ip link set v1 netns "$holder"
in_b() { nsenter -t "$holder" -n "$@"; }
in_b ip link set lo up
in_b ip addr add 10.77.0.2/24 dev v1
in_b ip link set v1 up
home_b="$work/b/.config/com.quarn.orvel.desktop"
mkdir -p "$home_b"
printf '{"use_bridge": false, "port": %s, "pc_id": "pcbbbb2", "access_code": "orvel-bbbb-bbbb-bbbb"}' "$a_port" \
  >"$home_b/settings.json"
# nsenter and env each become the program in turn, so $! is the program itself.
nsenter -t "$holder" -n env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/b" TMPDIR="$work/b" COMPUTERNAME="PC-b" "$1" \
  2>"$work/b.log" &
pids+=($!)
within 100 in_b bash -c "exec 3<>/dev/tcp/10.77.0.2/$a_port" 2>/dev/null || fail "the second copy does not listen"
# The silent scans left 10.77.0.2 marked unreachable here for a while: wait
# until it is reached from this side, as a home network's cache would in time.
within 100 bash -c "exec 3<>/dev/tcp/10.77.0.2/$a_port" 2>/dev/null || fail "10.77.0.2 can't be reached from here"

found=$(ask a scan)
[[ $found == "[{\"pc\":\"pcbbbb2\",\"name\":\"PC-b\",\"reach\":\"10.77.0.2:$a_port\",\"waiting\":false}]" ]] ||
  fail "the scan found $found"
kill -0 "$a_pid" 2>/dev/null || fail "the program died in the last scan"
echo "PASS"
