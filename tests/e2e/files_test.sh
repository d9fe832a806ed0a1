#!/usr/bin/env bash
# The phone's file browser against the running program: the starting places,
# uploads numbered on (ten at once included), a file fetched back byte for
# byte with its encoded name and its length ahead, names cleaned of
# bidirectional controls and fitted to a folder entry, and the program's own
# folders and the places whose files run out of reach.
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
command -v curl >/dev/null || fail "curl is missing"

home="$work/home"
data="$home/.config/com.quarn.orvel.desktop"
mkdir -p "$home/Documents" "$home/Music" "$home/.config/autostart" "$data"
port=$(free_port) || fail "no free port"
printf '{"port": %s, "use_bridge": false, "access_code": "e2e-code"}' "$port" >"$data/settings.json"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" TMPDIR="$work" "$app" 2>"$work/app.log" &
pid=$!
pids+=($pid)
within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "the server did not start"

base="http://127.0.0.1:$port/v1/orvel/files"
# call METHOD ROUTE [CURL ARGS...]: prints "STATUS BODY"; headers land in $work/head.
call() {
  local method=$1 route=$2; shift 2
  curl -s -m 30 -o "$work/body" -D "$work/head" -w '%{http_code}' -X "$method" \
    -H "Authorization: Bearer e2e-code" "$@" "$base/$route"
  echo " $(cat "$work/body")"
}

answer=$(call GET list)
expected='200 {"items":[{"dir":true,"name":"Documents","path":"'"$home"'/Documents","place":true},'
expected+='{"dir":true,"name":"Music","path":"'"$home"'/Music","place":true},'
expected+='{"dir":true,"name":"Home","path":"'"$home"'","place":true},'
expected+='{"dir":true,"drive":true,"name":"/","path":"/"}],"parent":null,"path":""}'
[[ $answer == "$expected" ]] || fail "starting list: $answer"

# A file of a few pieces, sent up and fetched back.
head -c 3000000 /dev/urandom >"$work/upload.bin"
for saved in "Ré sumé.bin" "Ré sumé (2).bin"; do
  answer=$(call POST "put" --url-query "folder=$home/Documents" --url-query "name=Ré sumé.bin" \
    -H "Content-Type: application/octet-stream" --data-binary "@$work/upload.bin")
  [[ $answer == '200 {"path":"'"$home/Documents/$saved"'","saved":"'"$saved"'"}' ]] || fail "put: $answer"
  cmp -s "$work/upload.bin" "$home/Documents/$saved" || fail "put: $saved differs from what was sent"
done

status=$(curl -s -m 30 -o "$work/body" -D "$work/head" -w '%{http_code}' -H "Authorization: Bearer e2e-code" \
  --url-query "path=$home/Documents/Ré sumé (2).bin" "$base/get")
[[ $status == 200 ]] || fail "get: $status"
cmp -s "$work/upload.bin" "$work/body" || fail "get: the bytes differ"
grep -qi '^x-orvel-file-name: R%C3%A9%20sum%C3%A9%20%282%29.bin' "$work/head" || fail "get: $(cat "$work/head")"
grep -qi '^content-type: application/octet-stream' "$work/head" || fail "get: $(cat "$work/head")"
grep -qi '^content-length: 3000000' "$work/head" || fail "get has no length: $(cat "$work/head")"
if grep -qi '^transfer-encoding' "$work/head"; then fail "get: $(cat "$work/head")"; fi

# A name that would read otherwise than it is ("photo<U+202E>gpj.exe" shows
# as "photoexe.jpg"), and the longest name twice.
answer=$(call POST put --url-query "folder=$home/Music" --url-query "name=photo"$'\xe2\x80\xae'"gpj.exe" --data-binary x)
[[ $answer == *'"saved":"photo_gpj.exe"}' ]] || fail "bidi name: $answer"
stem=$(printf '%0251d' 0)
for saved in "$stem.pdf" "${stem:4} (2).pdf"; do
  answer=$(call POST put --url-query "folder=$home/Music" --url-query "name=$stem.pdf" --data-binary x)
  [[ $answer == *"\"saved\":\"$saved\"}" ]] || fail "longest name: $answer"
done
rm -f "$home/Music"/*

answer=$(call GET list --url-query "path=$home/Documents")
[[ $answer == '200 {"items":[{"dir":false,'*'"name":"Ré sumé (2).bin",'*'"name":"Ré sumé.bin",'*'"parent":"'"$home"'","path":"'"$home/Documents"'"}' ]] \
  || fail "list: $answer"

# Ten uploads of one name at once: ten files, none replaced.
uploads=()
for i in $(seq 10); do
  curl -s -m 30 -o /dev/null -H "Authorization: Bearer e2e-code" --url-query "folder=$home/Music" \
    --url-query "name=song.mp3" --data-binary "upload $i" "$base/put" &
  uploads+=($!)
done
for job in "${uploads[@]}"; do wait "$job" || fail "a parallel upload failed"; done
[[ $(ls "$home/Music" | wc -l) == 10 ]] || fail "parallel: $(ls "$home/Music")"
for i in $(seq 10); do
  grep -qlx "upload $i" "$home/Music"/* 2>/dev/null || fail "parallel: upload $i was lost"
done

# The program's own folders are out of reach; folders whose files can run by
# themselves (autostart, ~/.ssh, systemd units) and such files in a shared
# folder are refused for uploads, saying so.
answer=$(call GET list --url-query "path=$data")
[[ $answer == '404 {"error":{"message":"Couldn'"'"'t open that folder: No such file or directory","type":"orvel_desktop"}}' ]] \
  || fail "list data: $answer"
answer=$(call GET get --url-query "path=$data/settings.json")
[[ $answer == *"That file isn't on the PC any more."* ]] || fail "get settings: $answer"
answer=$(call POST put --url-query "folder=$home/.config/autostart" --url-query "name=x.desktop" \
  --data-binary "[Desktop Entry]")
[[ $answer == "403 "*"That folder isn't shared with the phone"* ]] || fail "put autostart: $answer"
[[ -z $(ls -A "$home/.config/autostart") ]] || fail "something landed in autostart"
mkdir -p "$home/.ssh" "$home/.config/systemd/user" "$home/.claude" "$home/project/.claude"
for place in ".ssh authorized_keys" ".config/systemd/user run.service" ".claude settings.json" \
  "project/.claude settings.local.json"; do
  read -r folder name <<<"$place"
  answer=$(call POST put --url-query "folder=$home/$folder" --url-query "name=$name" --data-binary x)
  [[ $answer == "403 "*"isn't shared with the phone"* ]] || fail "put $folder/$name: $answer"
  [[ ! -e "$home/$folder/$name" ]] || fail "$folder/$name was written"
done

kill -TERM "$pid"
wait_for_end "$pid"
echo "file browser: ok"
