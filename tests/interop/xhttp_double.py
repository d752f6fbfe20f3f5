#!/usr/bin/python3
# An XHTTP server double on python3-h2, written from the request table of
# the protocol:
#   POST PATH                 stream-one: the body comes back on its answer;
#   GET  PATH + SESSION       opens the session's download;
#   POST PATH + SESSION       stream-up: its body goes down the download;
#   POST PATH + SESSION/SEQ   packet-up: one piece, put back in sequence order.
# Every head is held to the table (defaults, padding Referer, content
# headers); a head that breaks it is answered 400 and logged to PORT_FILE.log.
# Each connection is logged to PORT_FILE.conns, each request (connection
# number, method, kind) to PORT_FILE.requests.
# With --forward=PORT the double is no echo but a front: each stream-one
# request and each session has a TCP connection of its own to 127.0.0.1:PORT
# that takes the uploaded bytes in order and whose answer goes down.
# With --behind-proxy a plain hop's scheme "http" is taken too, and a Host
# header for the authority.
# Usage: xhttp_double.py PORT_FILE HOST BASE_PATH [DOWNLOAD_HOST DOWNLOAD_BASE_PATH] [--forward=PORT] [--behind-proxy]
import itertools
import re
import socket
import sys
import threading

import h2.config
import h2.connection
import h2.events

from peer_listener import serve_forever

FORWARD = [int(a.split("=", 1)[1]) for a in sys.argv if a.startswith("--forward=")]
BEHIND_PROXY = "--behind-proxy" in sys.argv
SCHEMES = ("https", "http") if BEHIND_PROXY else ("https",)
ARGS = [a for a in sys.argv if not a.startswith("--")]
SIDES = [(ARGS[2], ARGS[3])]
if len(ARGS) > 5:
    SIDES.append((ARGS[4], ARGS[5]))
DEFAULTS = {
    "user-agent": "Mozilla/5.0",
    "accept": "*/*",
    "accept-language": "en-US,en;q=0.9",
    "cache-control": "no-cache",
    "pragma": "no-cache",
    "accept-encoding": "gzip",
}
SESSION = "[0-9a-f]{32}"
# One lock for every connection's state: the pieces of a session may come
# on one connection and leave on another.
lock = threading.RLock()
sessions = {}  # session -> {"pieces": {seq: bytes}, "next": 0, "in": 0, "down": (conn, stream) or None, "target": socket}
numbers = itertools.count()


def log(name, text):
    with lock, open(sys.argv[1] + name, "a") as f:
        f.write(text + "\n")


def session_of(sid):
    return sessions.setdefault(sid, {"pieces": {}, "next": 0, "in": 0, "down": None, "target": None})


def forward(conn, stream_id):
    """A connection to the forward target whose answer goes down `stream_id` of `conn`."""
    target = socket.create_connection(("127.0.0.1", FORWARD[0]))

    def pump():
        while True:
            try:
                data = target.recv(65536)
            except OSError:
                data = b""
            with lock:
                if stream_id in conn.backlog:
                    conn.backlog[stream_id] += data
                    if not data:
                        conn.ending.add(stream_id)
                    conn.flush()
            if not data:
                return

    threading.Thread(target=pump, daemon=True).start()
    return target


def classify(h, method):
    """(kind, session, seq) for a head that keeps to the table, else (None, why)."""
    for name, value in DEFAULTS.items():
        if h.get(name) != value:
            return None, "%s is %r" % (name, h.get(name))
    if h.get(":method") != method or h.get(":scheme") not in SCHEMES:
        return None, "pseudo-headers %r" % h
    authority = h.get(":authority") or (h.get("host") if BEHIND_PROXY else None)
    side = [(host, base) for host, base in SIDES if host == authority and h.get(":path", "").startswith(base)]
    if not side:
        return None, "authority and path %r %r" % (authority, h.get(":path"))
    host, base = side[0]
    ref = h.get("referer", "")
    m = re.fullmatch(re.escape("https://" + host + base) + r"\?x_padding=(X*)", ref)
    if not m or not 100 <= len(m.group(1)) <= 1000:
        return None, "referer %r" % ref
    rest = h[":path"][len(base):]
    grpc = h.get("content-type")
    if method == "GET":
        if not re.fullmatch(SESSION, rest) or grpc or "content-length" in h:
            return None, "download head %r" % h
        return ("download", rest, None), None
    if rest == "" or re.fullmatch(SESSION, rest):
        if grpc != "application/grpc" or "content-length" in h:
            return None, "stream upload head %r" % h
        return ("stream-one" if rest == "" else "stream-up", rest, None), None
    m = re.fullmatch("(%s)/([0-9]+)" % SESSION, rest)
    if not m or grpc or "content-length" not in h:
        return None, "packet upload head %r" % h
    return ("packet", m.group(1), (int(m.group(2)), int(h["content-length"]))), None


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.number = next(numbers)
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.streams = {}  # stream -> [kind, session, seq, body]
        self.backlog = {}  # stream -> bytes to send on it
        self.ending = set()  # streams to end once their backlog is out

    def flush(self):
        for sid in list(self.backlog):
            data = self.backlog[sid]
            while data:
                try:
                    room = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
                except Exception:  # the stream is gone
                    data = b""
                    break
                if room <= 0:
                    break
                self.h2.send_data(sid, data[:room])
                data = data[room:]
            self.backlog[sid] = data
            if not data and sid in self.ending:
                self.ending.discard(sid)
                del self.backlog[sid]
                try:
                    self.h2.end_stream(sid)
                except Exception:
                    pass
        self.sock.sendall(self.h2.data_to_send())

    def deliver(self, session):
        s = sessions[session]
        if s["down"] is None:
            return
        conn, sid = s["down"]
        while s["next"] in s["pieces"]:
            piece = s["pieces"].pop(s["next"])
            s["next"] += 1
            if s["target"] is not None:
                s["target"].sendall(piece)
            else:
                conn.backlog[sid] = conn.backlog.get(sid, b"") + piece
        conn.flush()

    def on_request(self, ev):
        h = {k.decode(): v.decode() for k, v in ev.headers}
        method = h.get(":method", "")
        info, why = classify(h, method)
        if info is None:
            log(".log", why)
            self.h2.send_headers(ev.stream_id, [(":status", "400")], end_stream=True)
            return None
        kind, session, seq = info
        log(".requests", "%d %s %s" % (self.number, method, kind))
        if kind == "download":
            self.h2.send_headers(ev.stream_id, [(":status", "200")])
            self.backlog[ev.stream_id] = b""
            s = session_of(session)
            s["down"] = (self, ev.stream_id)
            if FORWARD:
                s["target"] = forward(self, ev.stream_id)
            return session
        target = None
        if kind in ("stream-one", "stream-up"):
            self.h2.send_headers(ev.stream_id, [(":status", "200")])
            self.backlog[ev.stream_id] = b""
            if FORWARD and kind == "stream-one":
                target = forward(self, ev.stream_id)
        self.streams[ev.stream_id] = [kind, session, seq, b"", target]
        return None

    def on_data(self, ev):
        self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        st = self.streams.get(ev.stream_id)
        if st is None or not ev.data:
            return None
        kind, session = st[0], st[1]
        if kind == "stream-one" and st[4] is not None:
            st[4].sendall(ev.data)
        elif kind == "stream-one":
            self.backlog[ev.stream_id] += ev.data
        elif kind == "stream-up":
            s = session_of(session)
            s["pieces"][s["in"]] = ev.data
            s["in"] += 1
            return session
        else:
            st[3] += ev.data
        return None

    def on_end(self, ev):
        st = self.streams.pop(ev.stream_id, None)
        if st is None:
            return None
        kind, session, seq, body, target = st
        if kind == "stream-one" and target is not None:
            target.shutdown(socket.SHUT_WR)
            return None
        if kind != "packet":
            self.ending.add(ev.stream_id)
            return None
        number, length = seq
        if length != len(body):
            log(".log", "content-length %d for %d bytes" % (length, len(body)))
            self.h2.send_headers(ev.stream_id, [(":status", "400")], end_stream=True)
            return None
        self.h2.send_headers(ev.stream_id, [(":status", "200")], end_stream=True)
        session_of(session)["pieces"][number] = body
        return session

    def serve(self):
        log(".conns", str(self.number))
        with lock:
            self.h2.initiate_connection()
            self.sock.sendall(self.h2.data_to_send())
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            with lock:
                touched = set()
                for ev in self.h2.receive_data(chunk):
                    session = None
                    if isinstance(ev, h2.events.RequestReceived):
                        session = self.on_request(ev)
                    elif isinstance(ev, h2.events.DataReceived):
                        session = self.on_data(ev)
                    elif isinstance(ev, h2.events.StreamEnded):
                        session = self.on_end(ev)
                    elif isinstance(ev, h2.events.StreamReset):
                        self.streams.pop(ev.stream_id, None)
                        self.backlog.pop(ev.stream_id, None)
                    if session is not None:
                        touched.add(session)
                self.flush()
                for session in touched:
                    self.deliver(session)


serve_forever(sys.argv[1], lambda sock: Conn(sock).serve())
