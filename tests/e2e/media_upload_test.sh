#!/usr/bin/env bash
# A POST of 100 MB through the media tool proxy of the running program: the
# tool on a loopback port gets every byte in order, and the program passes the
# body on while it arrives, so its resident memory grows by far less than the
# body's size.
set -euo pipefail
app="$1"
source "$(dirname "$0")/support.sh"
command -v curl >/dev/null || fail "curl is missing"
command -v python3 >/dev/null || fail "python3 is missing"

size=$((100 * 1024 * 1024))
head -c "$size" /dev/urandom >"$work/upload.bin"
want=$(sha256sum "$work/upload.bin" | cut -d' ' -f1)

# The tool reads the body a MiB at a time and answers its size and digest.
tool_port=$(free_port) || fail "no free port"
python3 - "$tool_port" >"$work/tool.log" 2>&1 <<'PY' &
import hashlib, http.server, json, sys
class Tool(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        left = int(self.headers.get("Content-Length", 0))
        digest, size = hashlib.sha256(), 0
        while left > 0:
            piece = self.rfile.read(min(left, 1 << 20))
            if not piece:
                break
            digest.update(piece); size += len(piece); left -= len(piece)
        body = json.dumps({"path": self.path, "sha256": digest.hexdigest(), "size": size,
                           "type": self.headers.get("Content-Type")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Tool).serve_forever()
PY
pids+=($!)
start_headless_app "$app" "$work/home"
within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$tool_port" 2>/dev/null || fail "the tool did not start"

# In MiB, from /proc/<pid>/status: "VmRSS" (resident now) or "VmHWM" (the peak).
memory_mib() { awk -v key="$1:" '$1 == key { print int($2 / 1024) }' "/proc/$pid/status"; }
before=$(memory_mib VmRSS)

answer=$(curl -s -m 120 -w '\n%{http_code}' -H "Authorization: Bearer e2e-code" \
  -H "Content-Type: application/octet-stream" --data-binary "@$work/upload.bin" \
  "http://127.0.0.1:$port/v1/orvel/media/tool/$tool_port/upload/image?overwrite=true") || fail "the upload failed"
status=${answer##*$'\n'}
body=${answer%$'\n'*}
[[ $status == 200 ]] || fail "the upload answered $status: $body"
expected="{\"path\": \"/upload/image?overwrite=true\", \"sha256\": \"$want\", \"size\": $size, \"type\": \"application/octet-stream\"}"
[[ $body == "$expected" ]] || fail "the tool got $body"

peak=$(memory_mib VmHWM)
echo "resident before ${before} MiB, peak ${peak} MiB, body $((size >> 20)) MiB"
((peak - before < 32)) || fail "the program's memory grew from ${before} MiB to ${peak} MiB for a 100 MiB body"
echo ok
