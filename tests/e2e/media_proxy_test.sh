#!/usr/bin/env bash
# The media tool proxy against the running program: a tool on a loopback port
# (Python's own HTTP server) reached through the API with its path and query,
# its answer passed back byte for byte, and the ports that are no tools refused.
# A tool's redirect elsewhere comes back to a relayed phone unfollowed, one on
# the tool itself is followed; its 204 and 304 reach Node's HTTP client as
# valid answers on a connection that goes on. What the proxy passes on is
# marked as such: a second copy's agents-only routes refuse it. A head with two
# Hosts, a JSON body with a NUL byte, and an agent on another loopback address.
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
command -v curl >/dev/null || fail "curl is missing"
command -v python3 >/dev/null || fail "python3 is missing"
command -v node >/dev/null || skip "node is not installed (scripts/install-deps installs it)"

home="$work/home"
data="$home/.config/com.quarn.orvel.desktop"
mkdir -p "$data" "$work/tool/out put"
port=$(free_port) || fail "no free port"
tool_port=$(free_port) || fail "no free port"
printf '{"port": %s, "use_bridge": false, "access_code": "e2e-code"}' "$port" >"$data/settings.json"
head -c 2000000 /dev/urandom >"$work/tool/out put/picture.png"
# Python's file server, plus "/moved/{n}?to=…" (status n to `to`),
# "/status/{n}" (status n, no body) and "/echo/…" (what it was sent), for GET
# and POST.
cat >"$work/tool.py" <<'PY'
import functools, http.server, json, sys, urllib.parse

class Tool(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def echo(self):
        length = int(self.headers.get("Content-Length") or 0)
        got = self.rfile.read(length)
        body = json.dumps({"method": self.command, "path": self.path, "via": self.headers.get("Via"),
                           "length": len(got)}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        return True

    def scripted(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")
        if len(parts) >= 2 and parts[1] == "echo":
            return self.echo()
        if len(parts) != 3 or parts[1] not in ("moved", "status") or not parts[2].isdigit():
            return False
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        self.send_response(int(parts[2]))
        if parts[1] == "moved":
            body = b"tool says moved"
            self.send_header("Location", urllib.parse.parse_qs(url.query)["to"][0])
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_header("Content-Type", "text/plain")
            self.end_headers()
        return True

    def do_GET(self):
        if not self.scripted():
            super().do_GET()

    def do_POST(self):
        if not self.scripted():
            self.send_error(405)

http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])),
                                functools.partial(Tool, directory=sys.argv[2])).serve_forever()
PY
python3 "$work/tool.py" "$tool_port" "$work/tool" >"$work/tool.log" 2>&1 &
pids+=($!)
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" TMPDIR="$work" "$app" 2>"$work/app.log" &
pids+=($!)
within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "the server did not start"
within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$tool_port" 2>/dev/null || fail "the tool did not start"

base="http://127.0.0.1:$port/v1/orvel/media/tool"
fetch() { curl -s -m 30 -o "$work/body" -D "$work/head" -w '%{http_code}' -H "Authorization: Bearer e2e-code" "$@"; }

status=$(fetch "$base/$tool_port/out%20put/picture.png?size=big")
[[ $status == 200 ]] || fail "picture: $status"
cmp -s "$work/tool/out put/picture.png" "$work/body" || fail "picture: the bytes differ"
grep -qi '^content-type: image/png' "$work/head" || fail "picture: $(cat "$work/head")"
grep -qi '^last-modified:' "$work/head" && fail "picture: the tool's other headers came along"
grep -q 'GET /out%20put/picture.png?size=big ' "$work/tool.log" || fail "tool saw: $(cat "$work/tool.log")"

status=$(fetch "$base/$tool_port/missing")
[[ $status == 404 ]] || fail "missing: $status"

for refused in 1023 "$port"; do
  status=$(fetch "$base/$refused/x")
  [[ $status == 400 && $(cat "$work/body") == *"That port isn't one of your AI tools."* ]] \
    || fail "port $refused: $status $(cat "$work/body")"
done

closed=$(free_port) || fail "no free port"
status=$(fetch "$base/$closed/x")
[[ $status == 502 && $(cat "$work/body") == "nothing on that port" ]] || fail "closed port: $status $(cat "$work/body")"

status=$(curl -s -m 30 -o /dev/null -w '%{http_code}' "$base/$tool_port/out%20put/picture.png")
[[ $status == 401 ]] || fail "without the code: $status"

# A phone through the relay (the bridge replays it from loopback with its
# mark) asks a tool that redirects to this program's agents-only endpoint.
mcp="http://127.0.0.1:$port/v1/orvel/tools/mcp"
call='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_machines","arguments":{}}}'
relayed() { fetch -H "x-orvel-bridge-client: phone" -H "Content-Type: application/json" "$@"; }
for code in 302 307 308; do
  status=$(relayed --data "$call" "$base/$tool_port/moved/$code?to=$mcp")
  [[ $status == "$code" && $(cat "$work/body") == "tool says moved" ]] || fail "redirect $code: $status $(cat "$work/body")"
  grep -qi "^location: $mcp"$'\r'"\$" "$work/head" || fail "redirect $code: $(cat "$work/head")"
done
[[ $(grep -c 'POST /moved/' "$work/tool.log") == 3 ]] || fail "tool saw: $(cat "$work/tool.log")"
# A redirect on the tool itself, absolute or relative, is followed: the relayed
# phone gets the tool's last answer, never a loopback address.
# (`to` percent-encoded as it goes in the query.)
for to in "http%3A%2F%2F127.0.0.1%3A$tool_port%2Fecho%2Ffinal%3Fx%3D1" "%2Fecho%2Ffinal%3Fx%3D1" \
  "..%2Fecho%2Ffinal%3Fx%3D1"; do
  for code in 302 303 307 308; do
    status=$(relayed --data "$call" "$base/$tool_port/moved/$code?to=$to")
    [[ $status == 200 ]] || fail "redirect $code to $to: $status $(cat "$work/body")"
    grep -qi '^location:' "$work/head" && fail "redirect $code to $to came back: $(cat "$work/head")"
    # A 307 and a 308 ask for the same request again; the others for a GET.
    method=GET length=0
    [[ $code == 30[78] ]] && method=POST length=${#call}
    expected="{\"method\": \"$method\", \"path\": \"/echo/final?x=1\", \"via\": \"1.1 orvel\", \"length\": $length}"
    [[ $(cat "$work/body") == "$expected" ]] || fail "redirect $code to $to: $(cat "$work/body")"
  done
done

# A second copy of the program on this PC: an agent reaches its agents-only
# routes, the phone through this copy's proxy doesn't.
second_home="$work/second"
second_data="$second_home/.config/com.quarn.orvel.desktop"
mkdir -p "$second_data"
second_port=$(free_port) || fail "no free port"
printf '{"port": %s, "use_bridge": false, "access_code": "other-code"}' "$second_port" >"$second_data/settings.json"
# Each copy keeps its single-copy lock in its own temporary folder.
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$second_home" TMPDIR="$second_home" "$app" 2>"$work/second.log" &
pids+=($!)
within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$second_port" 2>/dev/null || fail "the second copy did not start"
list='{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
for path in /v1/orvel/tools/mcp /v1/orvel/approvals/mcp; do
  status=$(curl -s -m 30 -o "$work/body" -w '%{http_code}' -H "Content-Type: application/json" --data "$list" \
    "http://127.0.0.1:$second_port$path")
  [[ $status == 200 ]] || fail "an agent on the second copy's $path: $status $(cat "$work/body")"
  for how in direct relayed; do
    if [[ $how == direct ]]; then
      status=$(fetch -H "Content-Type: application/json" --data "$list" "$base/$second_port$path")
    else
      status=$(relayed --data "$list" "$base/$second_port$path")
    fi
    [[ $status == 403 ]] || fail "the phone ($how) through the proxy to $path: $status $(cat "$work/body")"
  done
done

# An agent on another loopback address names it as its Host.
status=$(curl -s -m 30 -o "$work/body" -w '%{http_code}' --interface 127.0.0.5 -H "Content-Type: application/json" \
  --data "$list" "http://127.0.0.5:$second_port/v1/orvel/tools/mcp")
[[ $status == 200 ]] || fail "an agent on 127.0.0.5: $status $(cat "$work/body")"
status=$(curl -s -m 30 -o "$work/body" -w '%{http_code}' -H "Host: orvel.example:$second_port" \
  -H "Content-Type: application/json" --data "$list" "http://127.0.0.1:$second_port/v1/orvel/tools/mcp")
[[ $status == 403 ]] || fail "an agent naming another host: $status $(cat "$work/body")"

# Two Host fields: 400, and the connection closed.
exec 4<>"/dev/tcp/127.0.0.1/$port" || fail "no connection"
printf 'GET /v1/orvel/tools/mcp HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nHost: orvel.example\r\n\r\n' "$port" >&4
answer=$(timeout 10 cat <&4 || true)
exec 4<&-
[[ $answer == "HTTP/1.1 400 "* ]] || fail "two Hosts: $answer"

# A JSON body with a NUL byte is refused, not read up to it.
printf '{"name":"PC","code":"c","port":1,"pc":"pc-1"}\0{"garbage' >"$work/nul.json"
status=$(curl -s -m 30 -o "$work/body" -w '%{http_code}' -H "Content-Type: application/json" \
  --data-binary "@$work/nul.json" "http://127.0.0.1:$port/v1/orvel/peer/ask")
[[ $status == 400 && $(cat "$work/body") == *"NUL byte"* ]] || fail "NUL in JSON: $status $(cat "$work/body")"

# Asked directly, the endpoint refuses the relayed phone.
status=$(relayed --data "$call" "$mcp")
[[ $status == 403 && $(cat "$work/body") == *"Only for agents running on this PC."* ]] ||
  fail "relayed agents' endpoint: $status $(cat "$work/body")"

# Node's HTTP client over one kept-alive connection: 204 and 304 come as
# answers without a body, and the connection serves the next request.
node - "$base/$tool_port" >"$work/node.log" 2>&1 <<'JS' || fail "node: $(cat "$work/node.log")"
const http = require("http");
const base = process.argv[2];
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const get = (path) => new Promise((resolve, reject) => {
  const req = http.get(base + path, { agent, headers: { authorization: "Bearer e2e-code" }, timeout: 20000 }, (res) => {
    let body = "";
    res.setEncoding("latin1");
    res.on("data", (piece) => { body += piece; });
    res.on("end", () => resolve({ status: res.statusCode, body, reused: req.reusedSocket, headers: res.headers }));
    res.on("error", reject);
  });
  req.on("timeout", () => req.destroy(new Error("timed out")));
  req.on("error", reject);
});
(async () => {
  const answers = [];
  for (const path of ["/status/204", "/status/304", "/status/204", "/out%20put/picture.png"]) answers.push(await get(path));
  const [none, same, again, picture] = answers;
  const fail = (why) => { console.error(why, JSON.stringify(answers.map((a) => [a.status, a.reused, a.headers]))); process.exit(1); };
  if (none.status !== 204 || none.body !== "" || same.status !== 304 || same.body !== "") fail("statuses");
  if (none.headers["transfer-encoding"] || same.headers["transfer-encoding"]) fail("framing");
  if (!same.reused || !again.reused || !picture.reused) fail("the connection did not go on");
  if (again.status !== 204 || picture.status !== 200 || picture.body.length !== 2000000) fail("after");
  agent.destroy();
})().catch((e) => { console.error(e); process.exit(1); });
JS
echo ok
