# Shared by the end-to-end scripts that run several copies of the program
# with the window's link and send commands read from a pipe
# (orvel_peers_scenario). Sourced after support.sh, with $scenario set.

# start NAME PC_ID CODE [ARGS...]: one copy, fed from a pipe; sets ${NAME}_port,
# ${NAME}_pid and ${NAME}_fd. $more_settings, when set, adds keys to its settings
# (a JSON fragment starting with ", ").
start() {
  local name=$1 pc=$2 code=$3; shift 3
  local home="$work/$name"
  test_settings "$home"
  printf '{"use_bridge": false, "port": %s, "pc_id": "%s", "access_code": "%s"%s}' "$port" "$pc" "$code" \
    "${more_settings-}" \
    >"$home/.config/com.quarn.orvel.desktop/settings.json"
  printf -v "${name}_port" '%s' "$port"
  mkfifo "$work/$name.in"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" TMPDIR="$home" COMPUTERNAME="PC-$name" \
    "$scenario" "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  printf -v "${name}_pid" '%s' "$!"
  exec {fd}>"$work/$name.in"
  printf -v "${name}_fd" '%s' "$fd"
  within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "$name does not answer"
}

# True when file $1 has more than $2 lines (counted afresh at each call).
more_lines() { [[ $(wc -l <"$1") -gt $2 ]]; }

# tell NAME LINE: sends one command line without waiting for its answer;
# sets $lines_before to the answers given before it.
tell() {
  local fd_var="${1}_fd"
  lines_before=$(wc -l <"$work/$1.out")
  echo "$2" >&"${!fd_var}"
}

# ask NAME LINE: sends one command line and prints its answer (one JSON line).
ask() {
  tell "$1" "$2"
  within 600 more_lines "$work/$1.out" "$lines_before" || fail "$1 did not answer '$2'"
  tail -n 1 "$work/$1.out"
}
