"""A local program that floods the approvals endpoint of the running program.

    held_approvals.py PORT COUNT SETTLED

Opens COUNT connections from 127.0.0.1, each asking the approvals server a
question (tools/call), and keeps every connection open. Once SETTLED of them
were refused (a JSON-RPC error) or closed without an answer, or 30 s passed,
it prints {"dropped": n, "refused": n, "waiting": n} as one line. Each line
"next" on standard input then waits (up to 30 s) for one waiting question to
be answered and prints that answer's JSON-RPC message. It ends when its
standard input does, closing everything.
"""

import json
import select
import socket
import sys
import time

port, count, settled = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])


def question(n):
    body = json.dumps({"jsonrpc": "2.0", "id": n, "method": "tools/call",
                       "params": {"name": "approve",
                                  "arguments": {"tool_name": "Bash", "input": {"command": f"job {n}"}}}})
    return (f"POST /v1/orvel/approvals/mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode()


def answer_in(data):
    """The body of a whole answer in `data`, else None. A refusal comes with
    a length; an answer the phone gave comes in chunks."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        return None
    length, chunked = 0, False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"transfer-encoding" and value.strip().lower() == b"chunked":
            chunked = True
    if not chunked:
        return rest[:length].decode() if len(rest) >= length else None
    body = b""
    while True:
        size_line, sep, rest = rest.partition(b"\r\n")
        if not sep:
            return None
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return body.decode()
        if len(rest) < size + 2:
            return None
        body, rest = body + rest[:size], rest[size + 2:]


open_ = {}  # socket -> bytes received
dropped, refused = 0, 0
for n in range(1, count + 1):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(question(n))
        open_[s] = b""
    except OSError:
        dropped += 1
        s.close()


def read_some(deadline, until):
    """Reads what arrives until `until()` holds or the deadline passes; gives
    the answers that came in whole, and counts connections that closed."""
    global dropped
    answers = []
    while not until(answers) and time.monotonic() < deadline and open_:
        ready, _, _ = select.select(list(open_), [], [], 0.2)
        for s in ready:
            try:
                piece = s.recv(65536)
            except OSError:
                piece = b""
            if not piece:
                del open_[s]
                dropped += 1
                continue
            open_[s] += piece
            body = answer_in(open_[s])
            if body is not None:
                open_[s] = b"answered"  # kept open, no longer waiting
                answers.append(body)
    return answers


waiting = lambda: sum(1 for data in open_.values() if data != b"answered")
deadline = time.monotonic() + 30
answers = read_some(deadline, lambda got: sum(1 for b in got if '"error"' in b) + dropped >= settled)
refused = sum(1 for b in answers if '"code":-32000' in b)
print(json.dumps({"dropped": dropped, "refused": refused, "waiting": waiting()}, sort_keys=True), flush=True)

for line in sys.stdin:
    if line.strip() != "next":
        continue
    got = read_some(time.monotonic() + 30, lambda got: len(got) > 0)
    print(got[0] if got else "(no answer)", flush=True)
