#!/usr/bin/env bash
# A Claude Desktop chat read by the phone from the running program: its
# history found by title and by session id, every picture the history names
# fetched back byte for byte (a picture file on the PC, a pasted one, a phone
# photo), and a name that could reach another file refused. A pasted picture
# goes into the user's own runtime folder: what another account planted in the
# shared temporary folder (a folder, links to the person's files) is never used.
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
command -v curl >/dev/null || fail "curl is missing"

home="$work/home"
sessions="$home/.config/Claude/claude-code-sessions/acc-1/group"
project="$home/.claude/projects/-home-me-work"
mkdir -p "$sessions" "$project" "$home/Orvel/attachments" "$work/shots"

head -c 400000 /dev/urandom >"$work/shots/screen shot.png"
head -c 5000 /dev/urandom >"$work/pasted.gif"
head -c 7000 /dev/urandom >"$home/Orvel/attachments/photo-e2e1.jpg"
printf '{"title": "Trip  Plans — draft", "cliSessionId": "s-e2e", "lastActivityAt": 1700000000000}' \
  >"$sessions/one.json"
printf '{"title": "Trip plans", "cliSessionId": "s-old", "lastActivityAt": 1, "isArchived": true}' \
  >"$sessions/archived.json"
pasted_file=$(python3 - "$work" "$project/s-e2e.jsonl" <<'PY'
import base64, hashlib, json, sys
work, out = sys.argv[1], sys.argv[2]
pasted = base64.b64encode(open(work + "/pasted.gif", "rb").read()).decode()
print(hashlib.sha256(pasted.encode()).hexdigest()[:16] + ".gif")
lines = [
    {"type": "user", "timestamp": "2026-01-01T10:00:00Z",
     "message": {"role": "user", "content": "Where is it?\n\nAttached: photo-e2e1.jpg"}},
    {"type": "assistant", "timestamp": "2026-01-01T10:00:05Z",
     "message": {"model": "claude-e2e", "content": [{"type": "text", "text": "Here: `" + work + "/shots/screen shot.png`"}]}},
    {"type": "user", "timestamp": "2026-01-01T10:01:00Z",
     "message": {"role": "user", "content": [
         {"type": "image", "source": {"type": "base64", "media_type": "image/gif", "data": pasted}},
         {"type": "text", "text": "and this one"}]}},
]
with open(out, "w") as f:
    for line in lines:
        f.write(json.dumps(line) + "\n")
PY
) || fail "the transcript could not be written"

# The runtime folder is the user's alone; the temporary folder ($work, the
# program's TMPDIR) holds what another account planted where pasted pictures
# once went.
mkdir -m 0700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"
printf 'the person'"'"'s own' >"$work/victim"
mkdir -m 0777 "$work/orvel-pasted"
ln -s "$work/victim" "$work/orvel-pasted/$pasted_file"
ln -s "$work/victim" "$work/orvel-pasted/$pasted_file.tmp"

start_headless_app "$app" "$home"

base="http://127.0.0.1:$port/v1/orvel/claude"
# fetch ROUTE [CURL ARGS...]: prints the status; the body lands in $work/body, headers in $work/head.
fetch() {
  local route=$1; shift
  curl -s -m 30 -o "$work/body" -D "$work/head" -w '%{http_code}' -G -H "Authorization: Bearer e2e-code" "$@" \
    "$base/$route"
}

status=$(fetch history --data-urlencode "title=  trip plans ")
[[ $status == 200 ]] || fail "history by title: $status $(cat "$work/body")"
cp "$work/body" "$work/by_title.json"
status=$(fetch history --data-urlencode "id=s-e2e")
[[ $status == 200 ]] || fail "history by id: $status $(cat "$work/body")"
cmp -s "$work/body" "$work/by_title.json" || fail "by id and by title differ"

# One picture name per message, in order: the photo, the file, the pasted one.
mapfile -t names < <(python3 -c '
import json, sys
answer = json.load(open(sys.argv[1]))
assert answer["total"] == 3 and answer["model"] == "claude-e2e", answer
for m in answer["messages"]:
    for name in m["images"]:
        print(name)' "$work/by_title.json") || fail "history: $(cat "$work/by_title.json")"
[[ ${#names[@]} == 3 ]] || fail "picture names: ${names[*]}"
[[ ${names[0]} == photo-e2e1.jpg && ${names[1]} == pc:*:"screen shot.png" && ${names[2]} == pc:*.gif ]] \
  || fail "picture names: ${names[*]}"

expected=("$home/Orvel/attachments/photo-e2e1.jpg" "$work/shots/screen shot.png" "$work/pasted.gif")
types=(image/jpeg image/png image/gif)
for i in 0 1 2; do
  status=$(fetch picture --data-urlencode "name=${names[$i]}" --data-urlencode "chat=Trip plans")
  [[ $status == 200 ]] || fail "picture ${names[$i]}: $status $(cat "$work/body")"
  cmp -s "$work/body" "${expected[$i]}" || fail "picture ${names[$i]}: the bytes differ"
  grep -qi "^content-type: ${types[$i]}" "$work/head" || fail "picture ${names[$i]}: $(cat "$work/head")"
done

[[ -f $work/run/orvel-pasted/$pasted_file && ! -L $work/run/orvel-pasted/$pasted_file ]] \
  || fail "the pasted picture is not in the runtime folder: $(ls -la "$work/run" "$work/run/orvel-pasted" 2>&1)"
[[ $(stat -c %a "$work/run/orvel-pasted") == 700 ]] || fail "the pasted pictures' folder: $(stat -c %a "$work/run/orvel-pasted")"
[[ $(cat "$work/victim") == "the person's own" ]] || fail "a planted link was written through"

for name in "../photo-e2e1.jpg" "$home/Orvel/attachments/photo-e2e1.jpg" "photo-e2e1.JPG"; do
  status=$(fetch picture --data-urlencode "name=$name")
  [[ $status == 400 && $(cat "$work/body") == *'"Not an Orvel picture."'* ]] || fail "name $name: $status $(cat "$work/body")"
done
status=$(fetch picture --data-urlencode "name=pc:000000000000:passwd" --data-urlencode "chat=Trip plans")
[[ $status == 404 && $(cat "$work/body") == *"that picture isn't in this chat"* ]] || fail "unknown: $status"
status=$(fetch history --data-urlencode "id=s-old")
[[ $status == 404 && $(cat "$work/body") == *"That chat isn't on this PC any more."* ]] || fail "archived id: $status"

kill -TERM "$pid"
wait_for_end "$pid"
echo "claude history: ok"
