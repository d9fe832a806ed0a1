#!/usr/bin/env bash
# The `claude` children of the running program end with it: two sends into
# new Claude Code chats and a chat answered by Claude Code are still running
# (a fake `claude` first on PATH, waiting for a file that never comes) when
# the program is told to stop with SIGTERM; once it has stopped, none of them
# is left running under init. On the way, a whole answer past the output
# limit says it was cut, and the program's peak memory stays within about
# twice the limit for it.
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
build="$(cd "$(dirname "$app")" && pwd)"
fake_claude="$build/tests/orvel_fake_claude"
command -v curl >/dev/null || fail "curl is missing"
command -v python3 >/dev/null || fail "python3 is missing (scripts/install-deps installs it)"
[[ -x $fake_claude ]] || fail "the fake claude is not built"

mkdir -p "$work/bin" "$work/pids" "$work/project"
# The model list's version probe at the start answers at once whatever the
# runs wait for: the stop waits for that probe.
printf '#!/bin/sh\n[ "$1" = --version ] && unset FAKE_CLAUDE_WAIT_FOR\nexec "%s" "$@"\n' "$fake_claude" >"$work/bin/claude"
chmod +x "$work/bin/claude"
home="$work/home"
data="$home/.config/com.quarn.orvel.desktop"
port=$(free_port) || fail "no free port"
mkdir -p "$data"
printf '{"port": %s, "use_bridge": false, "access_code": "e2e-code"}' "$port" >"$data/settings.json"

# start [VAR=VALUE...]: the program with the fake `claude` first on PATH and
# the scenario in the environment; sets $pid.
start() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u USERPROFILE HOME="$home" TMPDIR="$work" PATH="$work/bin:$PATH" \
    FAKE_CLAUDE_PID_DIR="$work/pids" "$@" "$app" 2>>"$work/app.log" &
  pid=$!
  pids+=($pid)
  within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "the server did not start"
}

# post PATH JSON: prints "STATUS BODY"; the body is in $work/answer too.
post() {
  curl -sS -m 60 -o "$work/answer" -w '%{http_code}' -H 'Authorization: Bearer e2e-code' \
    -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$port$1" >"$work/status" || true
  echo "$(cat "$work/status") $(head -c 1000 "$work/answer")"
}

chat='{"model":"claude-cli/sonnet","stream":false,"messages":[{"role":"user","content":"Hi"}]}'

# A whole answer of 65 MiB: cut at 64 MiB, and said so.
start FAKE_CLAUDE_STDOUT=0123456789abcdef FAKE_CLAUDE_STDOUT_REPEAT=$((65 * 65536))
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status"; }
# The peak counts from here (the start's own peak is no part of it).
echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
before=$(peak_kib)
answered=$(post /v1/chat/completions "$chat" | head -c 3)
after=$(peak_kib)
[[ $answered == 200 ]] || fail "the cut answer: $answered $(head -c 300 "$work/answer")"
python3 - "$work/answer" <<'PY' || fail "the cut answer: $(head -c 300 "$work/answer")"
import json, sys
choice = json.load(open(sys.argv[1]))["choices"][0]
assert choice["finish_reason"] == "length", choice["finish_reason"]
content = choice["message"]["content"]
note = "\n\n[Cut here: Claude Code's answer was longer than 64 MiB.]"
assert content.endswith(note), content[-200:]
assert len(content) <= 64 * 1024 * 1024, len(content)
assert content.startswith("0123456789abcdef0123"), content[:40]
PY
# A whole answer of 64 MiB is held once as text and once as the answer's
# bytes, no more (each copy more would be another 64 MiB).
(( after - before < 160 * 1024 )) || fail "the cut answer took the peak from $before KiB to $after KiB"
kill -TERM "$pid"
wait_for_end "$pid"
rm -f "$work/pids"/*

# Every run waits for a file that never comes.
start FAKE_CLAUDE_WAIT_FOR="$work/never"
for text in one two; do
  sent=$(post /v1/orvel/cli/send "{\"text\":\"$text\",\"folder\":\"$work/project\"}")
  [[ $sent == '200 {"delivered":true}' ]] || fail "the send $text: $sent"
done
curl -sS -N -m 60 -H 'Authorization: Bearer e2e-code' -H 'Content-Type: application/json' \
  -d "${chat/\"stream\":false/\"stream\":true}" "http://127.0.0.1:$port/v1/chat/completions" >/dev/null 2>&1 &
pids+=($!)

# running: the fake's runs other than the model list's version probe.
running() { grep -L -x -e '--version' "$work/pids"/* 2>/dev/null | xargs -r -n1 basename; }
within 200 bash -c "[[ \$(grep -L -x -e '--version' '$work/pids'/* 2>/dev/null | wc -l) -ge 3 ]]" \
  || fail "the three runs did not start: $(ls "$work/pids")"
children=($(running))
[[ ${#children[@]} -eq 3 ]] || fail "expected three runs, found ${#children[@]}"
pids+=("${children[@]}")
for child in "${children[@]}"; do kill -0 "$child" 2>/dev/null || fail "run $child ended early"; done

kill -TERM "$pid"
wait_for_end "$pid"
# gone: the process has ended (a zombie waiting for init to reap it is gone too).
gone() { [[ ! -e /proc/$1 ]] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
for child in "${children[@]}"; do
  within 50 gone "$child" || fail "claude $child ($(cat "$work/pids/$child")) outlived the program"
done
echo "the claude children end with the program, and a cut answer says so: ok"
