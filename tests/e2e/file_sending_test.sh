#!/usr/bin/env bash
# Two copies of the program on 127.0.0.1, linked as the window links them,
# send each other files: a file arrives whole in the other's Inbox; an older
# PC without the streamed route (a stand-in on loopback) gets the one-shot
# route; a PC that refuses says why; two files of one name sent at once are
# both kept; a receiver that goes away mid-file leaves no file in its
# Inbox while the sender says the sending stopped; a file saved there but
# not printed is said to be both. Two copies with two-step
# verification on link and send all the same, and once the receiver has
# forgotten the sender, the sender's files are refused.
set -euo pipefail
source "$(dirname "$0")/support.sh"
scenario="$(dirname "$2")/orvel_peers_scenario"
[[ -x $scenario ]] || fail "no $scenario"
source "$(dirname "$0")/peers_support.sh"

inbox() { echo "$work/$1/Documents/Orvel/Inbox"; }
files_in() { find "$1" -maxdepth 1 -type f -printf '%f\n' 2>/dev/null | sort; }

start a pcaaaa1 orvel-aaaa-aaaa-aaaa
start b pcbbbb2 orvel-bbbb-bbbb-bbbb
[[ $(ask a "link 127.0.0.1:$b_port pcbbbb2") == '{"ok":true}' ]] || fail "link failed"
[[ $(ask b "answer pcaaaa1 allow") == '{"ok":true}' ]] || fail "allow failed"
[[ $(ask a linked) == '[{"name":"PC-b","online":true}]' ]] || fail "a lists $(ask a linked)"

# A file of 5 MiB and a bit arrives whole.
mkdir -p "$work/files"
head -c 5242890 /dev/urandom >"$work/files/photo.jpg"
sent=$(ask a "send pc-b $work/files/photo.jpg")
[[ $sent == "{\"ok\":\"Sent photo.jpg to PC-b, saved as $(inbox b)/photo.jpg\"}" ]] || fail "sending answered $sent"
cmp -s "$work/files/photo.jpg" "$(inbox b)/photo.jpg" || fail "the received file differs"
[[ -z $(files_in "$(inbox b)/.arriving") ]] || fail "a file stayed in .arriving"
log_a=$(ask a log)
[[ $log_a == *'"Sending photo.jpg (5 MB) to PC-b"'* ]] || fail "a did not log the sending: $log_a"

# Printing there fails (no printer takes a program): the file was saved all
# the same, and the sender says both.
printf 'MZ' >"$work/files/tool.exe"
unprinted=$(ask a "send pc-b $work/files/tool.exe print")
[[ $unprinted == "{\"error\":\"Sent tool.exe to PC-b, saved as $(inbox b)/tool.exe, but it wasn't printed: Only PDFs, text, pictures and office documents can be printed from here.\"}" ]] ||
  fail "a failed print answered $unprinted"
[[ -f "$(inbox b)/tool.exe" ]] || fail "the unprinted file is not in the Inbox"

# code_of NAME MACHINE: the link code NAME presents to MACHINE.
code_of() { ask "$1" "code $2" | python3 -c 'import json, sys; print(json.load(sys.stdin)["code"])'; }

# Two files of one name at once, with the code b gave a: both are kept,
# neither replaces the other.
code_ab=$(code_of a PC-b)
[[ $code_ab == link-* ]] || fail "a holds $code_ab for b"
for i in 1 2; do
  printf 'copy %s' "$i" >"$work/files/same-$i"
  curl -s -o "$work/same-$i.out" -H "Authorization: Bearer $code_ab" \
    --data-binary "@$work/files/same-$i" "http://127.0.0.1:$b_port/v1/orvel/inbox/stream?name=same.txt" &
  pids+=($!)
done
wait "${pids[-1]}" "${pids[-2]}"
same=$(for f in "$(inbox b)"/*same.txt; do cat "$f"; echo; done | sort | tr '\n' ' ')
[[ $same == "copy 1 copy 2 " ]] || fail "the two files of one name came out as: $(files_in "$(inbox b)")"

# A PC that refuses (a's stored code for it is wrong) says why.
added=$(curl -s -H "Authorization: Bearer orvel-aaaa-aaaa-aaaa" -H "Content-Type: application/json" \
  -d "{\"name\":\"Wrong\",\"reach\":\"127.0.0.1:$b_port\",\"code\":\"not-the-code\"}" "http://127.0.0.1:$a_port/v1/orvel/machines")
[[ $added == '{"ok":true}' ]] || fail "adding a machine answered $added"
refused=$(ask a "send Wrong $work/files/same-1")
[[ $refused == '{"error":"Wrong refused the file: '* ]] || fail "a refusal came out as $refused"

# An older PC: the streamed route answers 405, the one-shot route takes the file.
old_port=$(free_port)
python3 - "$old_port" "$work/old-body" <<'PY' &
import http.server, sys
class Old(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))) if not self.path.startswith("/v1/orvel/inbox/stream") else b""
        if self.path.startswith("/v1/orvel/inbox/stream"):
            self.send_response(405); self.send_header("Connection", "close"); self.send_header("Content-Length", "0"); self.end_headers(); return
        open(sys.argv[2], "wb").write(body)
        answer = b'{"ok":true,"saved":"C:\\\\Inbox\\\\n.txt"}'
        self.send_response(200); self.send_header("Content-Length", str(len(answer))); self.end_headers(); self.wfile.write(answer)
    def log_message(self, *args): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Old).serve_forever()
PY
pids+=($!)
within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$old_port" 2>/dev/null || fail "the older PC stand-in did not start"
added=$(curl -s -H "Authorization: Bearer orvel-aaaa-aaaa-aaaa" -H "Content-Type: application/json" \
  -d "{\"name\":\"Old\",\"reach\":\"127.0.0.1:$old_port\",\"code\":\"old-code\"}" "http://127.0.0.1:$a_port/v1/orvel/machines")
[[ $added == '{"ok":true}' ]] || fail "adding the older PC answered $added"
printf 'hello' >"$work/files/n.txt"
old=$(ask a "send Old $work/files/n.txt print")
[[ $old == '{"ok":"Sent n.txt to Old, saved as C:\\Inbox\\n.txt and sent to its printer"}' ]] || fail "the fallback answered $old"
[[ $(cat "$work/old-body") == '{"data":"aGVsbG8=","name":"n.txt","print":true}' ]] || fail "the older PC got $(cat "$work/old-body")"

# The receiver goes away mid-file: the sender says so, the Inbox gets nothing.
truncate -s 3G "$work/files/huge.bin"
tell a "send PC-b $work/files/huge.bin"
arriving_bytes() { find "$(inbox b)/.arriving" -type f -size +1M 2>/dev/null | grep -q .; }
within 300 arriving_bytes || fail "the big file never began to arrive"
kill -KILL "$b_pid"
within 300 more_lines "$work/a.out" "$lines_before" || fail "a never finished sending"
stopped=$(tail -n 1 "$work/a.out")
[[ $stopped == '{"error":"Sending huge.bin to PC-b stopped ('*'). Is Orvel Desktop running there?"}' ]] ||
  fail "the broken sending answered $stopped"
[[ $(files_in "$(inbox b)" | grep -c huge) == 0 ]] || fail "a partial file landed in the Inbox"
[[ $(ask a linked) == '[{"name":"PC-b","online":false},{"name":"Wrong","online":false},{"name":"Old","online":false}]' ]] ||
  fail "after the stop a lists $(ask a linked)"

# Two-step verification on both: linked PCs are no phones, they link and send.
more_settings=', "require_2fa": true, "totp_secret": "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"'
start c pccccc3 orvel-cccc-cccc-cccc
start d pcdddd4 orvel-dddd-dddd-dddd
unset more_settings
[[ $(ask c "link 127.0.0.1:$d_port pcdddd4") == '{"ok":true}' ]] || fail "c could not ask d"
[[ $(ask d "answer pccccc3 allow") == '{"ok":true}' ]] || fail "d could not allow c"
[[ $(ask c linked) == '[{"name":"PC-d","online":true}]' ]] || fail "c lists $(ask c linked)"
sent=$(ask c "send PC-d $work/files/n.txt")
[[ $sent == "{\"ok\":\"Sent n.txt to PC-d, saved as $(inbox d)/n.txt\"}" ]] || fail "c to d answered $sent"
sent=$(ask d "send PC-c $work/files/n.txt")
[[ $sent == "{\"ok\":\"Sent n.txt to PC-c, saved as $(inbox c)/n.txt\"}" ]] || fail "d to c answered $sent"
# d forgets c: c's code no longer opens d's inbox.
[[ $(ask d "forget pc-C") == '{"ok":true}' ]] || fail "d could not forget c"
refused=$(ask c "send PC-d $work/files/same-1")
[[ $refused == '{"error":"PC-d refused the file: Inbox: wrong access code. '* ]] || fail "after forgetting, c got $refused"
[[ -z $(files_in "$(inbox d)" | grep same) ]] || fail "a forgotten PC's file landed"
echo "sending files between two copies, to an older PC, refused, at once, broken off, with two-step verification and after forgetting: ok"
