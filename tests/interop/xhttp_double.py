#!/usr/bin/python3
# An XHTTP server double on python3-h2, written from the request table of
# the protocol: a GET to PATH + SESSION opens the download, each POST to
# PATH + SESSION + "/" + SEQ carries one upload piece. Every head is held
# to the table (defaults, padding Referer, content headers); a head that
# breaks it is answered 400 and logged. The pieces are put back in order of
# their sequence numbers and sent down the session's download.
# Usage: xhttp_double.py PORT_FILE HOST BASE_PATH
import re
import sys
import threading

import h2.config
import h2.connection
import h2.events

from peer_listener import serve_forever

HOST, BASE = sys.argv[2], sys.argv[3]
DEFAULTS = {
    "user-agent": "Mozilla/5.0",
    "accept": "*/*",
    "accept-language": "en-US,en;q=0.9",
    "cache-control": "no-cache",
    "pragma": "no-cache",
    "accept-encoding": "gzip",
}
# One lock for every connection's state: pieces of a session may come on
# one connection and leave on another.
lock = threading.RLock()
sessions = {}  # session -> {"pieces": {seq: bytes}, "next": 0, "down": (conn, stream) or None}


def log(text):
    with open(sys.argv[1] + ".log", "a") as f:
        f.write(text + "\n")


def check_head(headers, method):
    h = {k.decode(): v.decode() for k, v in headers}
    for name, value in DEFAULTS.items():
        if h.get(name) != value:
            return None, "%s is %r" % (name, h.get(name))
    if h.get(":method") != method or h.get(":authority") != HOST or h.get(":scheme") != "https":
        return None, "pseudo-headers %r" % h
    ref = h.get("referer", "")
    m = re.fullmatch(re.escape("https://" + HOST + BASE) + r"\?x_padding=(X*)", ref)
    if not m or not 100 <= len(m.group(1)) <= 1000:
        return None, "referer %r" % ref
    if "content-type" in h:
        return None, "a content type on %s" % method
    path = h.get(":path", "")
    if not path.startswith(BASE):
        return None, "path %r" % path
    rest = path[len(BASE):].split("/")
    if method == "GET":
        if len(rest) != 1 or not re.fullmatch("[0-9a-f]{32}", rest[0]) or "content-length" in h:
            return None, "download head %r" % h
        return (rest[0], None, None), None
    if len(rest) != 2 or not re.fullmatch("[0-9a-f]{32}", rest[0]) or not rest[1].isdigit():
        return None, "upload path %r" % path
    return (rest[0], int(rest[1]), int(h.get("content-length", "-1"))), None


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.mutex = lock
        self.streams = {}  # stream -> (kind, info, body)
        self.backlog = {}  # download stream -> bytes to send

    def flush(self):
        for sid in list(self.backlog):
            data = self.backlog[sid]
            while data:
                room = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
                if room <= 0:
                    break
                self.h2.send_data(sid, data[:room])
                data = data[room:]
            self.backlog[sid] = data
        self.sock.sendall(self.h2.data_to_send())

    def deliver(self, session):
        s = sessions[session]
        if s["down"] is None:
            return
        conn, sid = s["down"]
        while s["next"] in s["pieces"]:
            piece = s["pieces"].pop(s["next"])
            s["next"] += 1
            with conn.mutex:
                conn.backlog[sid] = conn.backlog.get(sid, b"") + piece
                conn.flush()

    def serve(self):
        with self.mutex:
            self.h2.initiate_connection()
            self.sock.sendall(self.h2.data_to_send())
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return
            with self.mutex:
                events = self.h2.receive_data(chunk)
            done = []
            for ev in events:
                with self.mutex:
                    if isinstance(ev, h2.events.RequestReceived):
                        method = dict(ev.headers).get(b":method", b"").decode()
                        info, why = check_head(ev.headers, method)
                        if info is None:
                            log(why)
                            self.h2.send_headers(ev.stream_id, [(":status", "400")], end_stream=True)
                            continue
                        if method == "GET":
                            self.h2.send_headers(ev.stream_id, [(":status", "200")])
                            self.backlog[ev.stream_id] = b""
                            with lock:
                                sessions.setdefault(info[0], {"pieces": {}, "next": 0, "down": None})
                                sessions[info[0]]["down"] = (self, ev.stream_id)
                            done.append(info[0])
                        else:
                            self.streams[ev.stream_id] = [info, b""]
                    elif isinstance(ev, h2.events.DataReceived):
                        self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                        if ev.stream_id in self.streams:
                            self.streams[ev.stream_id][1] += ev.data
                    elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id in self.streams:
                        (session, seq, length), body = self.streams.pop(ev.stream_id)
                        if length != len(body):
                            log("content-length %d for %d bytes" % (length, len(body)))
                            self.h2.send_headers(ev.stream_id, [(":status", "400")], end_stream=True)
                            continue
                        self.h2.send_headers(ev.stream_id, [(":status", "200")], end_stream=True)
                        with lock:
                            sessions.setdefault(session, {"pieces": {}, "next": 0, "down": None})
                            sessions[session]["pieces"][seq] = body
                        done.append(session)
                    self.flush()
            for session in done:
                with lock:
                    self.deliver(session)
            with self.mutex:
                self.flush()


serve_forever(sys.argv[1], lambda sock: Conn(sock).serve())
