#!/usr/bin/env python3
"""A media app's websocket for the end-to-end tests, on 127.0.0.1 only.

Usage: fake_comfyui.py PORT_FILE PICTURE_FILE

Listens on a port the system picks and writes it to PORT_FILE. Every
connection gets the upgrade on any path, a "status" greeting, and then the
script of its turn:
  1st: prompt p1 runs from start to success with one PNG preview (the bytes
       of PICTURE_FILE), then prompt p2 starts and reports progress, and the
       connection drops mid-run, as when the app dies;
  2nd: p2 is interrupted, p3 fails with an error text; then it stays open.
Each upgrade target is appended to PORT_FILE + ".targets". Stops after 120 s
whatever happens.
"""
import base64
import hashlib
import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time

port_file, picture_file = sys.argv[1], sys.argv[2]
picture = open(picture_file, "rb").read()
turn_lock = threading.Lock()
turns = [0]


def frame(opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n <= 0xFFFF:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def event(kind, **data):
    return frame(1, json.dumps({"type": kind, "data": data}).encode())


def script(turn):
    if turn == 1:
        yield event("execution_start", prompt_id="p1")
        yield event("executing", prompt_id="p1", node="4")
        yield event("progress", prompt_id="p1", value=1, max=2, node="4")
        yield frame(2, struct.pack(">II", 1, 2) + picture)
        yield event("progress", value=2, max=2)
        yield event("executing", prompt_id="p1", node=None)
        yield event("execution_start", prompt_id="p2")
        yield event("progress", value=5, max=20)
        yield None  # drop
    else:
        yield event("execution_interrupted", prompt_id="p2", node_id="9")
        yield event("execution_start", prompt_id="p3")
        yield event("execution_error", prompt_id="p3", exception_message="  Model file not found \n")


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(10)
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 16384:
            got = sock.recv(4096)
            if not got:
                return
            head += got
        lines = head.split(b"\r\n")
        target = lines[0].split(b" ")[1].decode()
        key = next(l.split(b":", 1)[1].strip() for l in lines if l.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        sock.sendall(event("status", status={"exec_info": {"queue_remaining": 0}}, sid="e2e"))
        with turn_lock:
            turns[0] += 1
            turn = turns[0]
            with open(port_file + ".targets", "a") as out:
                out.write(target + "\n")
        for piece in script(turn):
            time.sleep(0.05)
            if piece is None:
                sock.close()
                return
            sock.sendall(piece)
        sock.settimeout(None)
        while sock.recv(4096):
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
stopper = threading.Timer(120, lambda: threading.Thread(target=server.shutdown).start())
stopper.daemon = True
stopper.start()
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
