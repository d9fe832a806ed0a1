# An OpenAI-format model server reached by a host name, for
# named_upstream_test.sh: /api/tags lists one model; /v1/chat/completions
# answers whole, or streams events a quarter of a second apart, each carrying
# the wall-clock time (ms) it was sent at. It drops a kept connection after a
# second of quiet, as servers do, and notes on standard error each
# connection it opens and closes.
import json, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EVENTS = 8
GAP = 0.25


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 1.0  # a kept connection quiet for this long is closed

    def log_message(self, fmt, *args):
        pass

    def log_error(self, fmt, *args):
        sys.stderr.write("upstream: " + (fmt % args) + "\n")
        sys.stderr.flush()

    def handle(self):
        self.log_error("connection opened")
        try:
            super().handle()
        finally:
            self.log_error("connection closed")

    def send_json(self, value):
        body = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/api/tags":
            self.send_json({"models": [{"name": "llama3:latest", "model": "llama3:latest"}]})
        else:
            self.send_error(404)

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        if self.path != "/v1/chat/completions":
            self.send_error(404)
            return
        base = {"id": "c1", "created": 0, "model": request.get("model", "")}
        if not request.get("stream"):
            message = {"role": "assistant", "content": "whole"}
            self.send_json(dict(base, object="chat.completion",
                                choices=[{"index": 0, "message": message, "finish_reason": "stop"}]))
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i in range(EVENTS):
            if i:
                time.sleep(GAP)
            delta = {"content": "%d " % int(time.time() * 1000)}
            event = dict(base, object="chat.completion.chunk",
                         choices=[{"index": 0, "delta": delta, "finish_reason": None}])
            self.chunk(b"data: " + json.dumps(event).encode() + b"\n\n")
        done = dict(base, object="chat.completion.chunk", choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}])
        self.chunk(b"data: " + json.dumps(done).encode() + b"\n\ndata: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


server = ThreadingHTTPServer((sys.argv[1], 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
