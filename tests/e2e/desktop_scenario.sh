# Shared by the end-to-end scripts that drive the program on the fake
# desktop; sourced after support.sh.

# run NAME PROGRAM [ARGS...]: starts it headless in a HOME of its own
# ($work/NAME) on a free port ($port) with the access code "e2e-code" and the
# relay bridge off, or pointed at a relay on 127.0.0.1:$relay_port when that
# is set; its standard input is fed through the descriptor $to_app.
run() {
  local name=$1; shift
  local home="$work/$name"
  local bridge='"use_bridge": false'
  [[ -n ${relay_port:-} ]] && bridge="\"use_bridge\": true, \"bridge_url\": \"http://127.0.0.1:$relay_port\""
  port=$(free_port) || fail "no free port"
  mkdir -p "$home/.config/com.quarn.orvel.desktop"
  printf '{"port": %s, %s, "access_code": "e2e-code"}' "$port" "$bridge" \
    >"$home/.config/com.quarn.orvel.desktop/settings.json"
  mkfifo "$work/$name.in"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" TMPDIR="$home" "$@" <"$work/$name.in" >"$work/$name.out" \
    2>"$work/$name.log" &
  pids+=($!)
  exec {to_app}>"$work/$name.in"
  within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "$name: the server did not start"
}

# call METHOD PATH [JSON]: prints "STATUS BODY". The request goes to the
# program, or to $base when that is set (the phone's way through the relay).
call() {
  local args=(-s -m 60 -o "$work/body" -w '%{http_code}' -X "$1" -H "Authorization: Bearer e2e-code")
  [[ $# -ge 3 ]] && args+=(-H "Content-Type: application/json" --data-binary "$3")
  curl "${args[@]}" "${base:-http://127.0.0.1:$port}$2"
  echo " $(cat "$work/body")"
}

# state NAME: the fake desktop's state as one JSON line.
state() {
  local before
  before=$(wc -l <"$work/$1.out")
  echo state >&$to_app
  within 50 bash -c "[[ \$(wc -l <'$work/$1.out') -gt $before ]]" || fail "$1: no state printed"
  tail -n 1 "$work/$1.out"
}

command -v curl >/dev/null || fail "curl is missing"
