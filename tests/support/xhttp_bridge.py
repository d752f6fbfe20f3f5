#!/usr/bin/python3
# An XHTTP server double on python3-h2 (HTTP/2, cleartext or over TLS) in front of a TCP
# target: each XHTTP stream becomes one connection to 127.0.0.1:TARGET.
#   stream-one: a POST whose path ends without a session; its request body
#     goes up, its response body comes down.
#   stream-up: a GET to .../SESSION opens the download, a POST to the same
#     path carries the upload in its body.
#   packet-up: a GET to .../SESSION opens the download, each POST to
#     .../SESSION/SEQ carries one piece, put back in order of SEQ.
# A session's GET and POSTs may come on different listeners (the download
# on a server of its own). Every accepted connection and every request head
# is logged, one line each, with the connection's number, so that a test
# can count connections and streams per connection.
# Usage: xhttp_bridge.py PORT_FILE LOG_FILE TARGET_PORT LISTENERS
#          [STREAM_ONE_STATUS DOWNLOAD_STATUS UPLOAD_STATUS [CERT KEY]]
# With CERT and KEY the listeners speak TLS (ALPN h2) before HTTP/2.
# The port file gets the listeners' ports, separated by spaces.
import os
import re
import selectors
import socket
import ssl
import sys

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings

PORT_FILE, LOG_FILE, TARGET = sys.argv[1], sys.argv[2], int(sys.argv[3])
LISTENERS = int(sys.argv[4])
STREAM_ONE_STATUS = int(sys.argv[5]) if len(sys.argv) > 5 else 200
DOWNLOAD_STATUS = int(sys.argv[6]) if len(sys.argv) > 6 else 200
UPLOAD_STATUS = int(sys.argv[7]) if len(sys.argv) > 7 else 200
TLS = None
if len(sys.argv) > 9:
    TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    TLS.load_cert_chain(sys.argv[8], sys.argv[9])
    TLS.set_alpn_protocols(["h2"])
HIGH_WATER = 1 << 20  # bytes held for a slow side before the other is held back
SESSION = re.compile("[0-9a-f]{32}")

sel = selectors.DefaultSelector()
sessions = {}  # session id -> Relay
next_conn = [0]


def log(*fields):
    with open(LOG_FILE, "a") as f:
        f.write("\t".join(str(x) for x in fields) + "\n")


def send_some(sock, out):
    """Sends from the front of `out` what the socket takes now; False once it failed."""
    try:
        while out:
            n = sock.send(out)
            del out[:n]
    except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
        pass
    except OSError:
        return False
    return True


def recv_some(sock):
    """What the socket has now: None when nothing, b"" at its end or failure."""
    try:
        data = sock.recv(65536)
        # TLS may hold more than the socket shows.
        while data and isinstance(sock, ssl.SSLSocket) and sock.pending():
            data += sock.recv(sock.pending())
        return data
    except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
        return None
    except OSError:
        return b""


class Relay:
    """One XHTTP stream's TCP connection to the target."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", TARGET))
        self.sock.setblocking(False)
        self.out = bytearray()
        self.down = None  # (H2Conn, stream id) once the download exists
        self.early = bytearray()  # target bytes before the download exists
        self.pieces = {}
        self.next_seq = 0
        self.up_ended = False
        self.closed = False
        self.acks = []  # (conn, stream, n) held while the target is slow
        self.registered = True
        sel.register(self.sock, selectors.EVENT_READ, self)

    def up(self, data):
        self.out += data
        self.flush()

    def end_up(self):
        self.up_ended = True
        self.flush()

    def flush(self):
        if self.closed:
            return
        if not send_some(self.sock, self.out):
            self.close()
            return
        if not self.out and self.up_ended:
            try:
                self.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        if len(self.out) < HIGH_WATER:
            for conn, sid, n in self.acks:
                conn.ack(sid, n)
            self.acks = []
        self.interest()

    def interest(self):
        if self.closed:
            return
        events = 0
        if self.down is None or self.down[0].backlog_of(self.down[1]) < HIGH_WATER:
            events |= selectors.EVENT_READ
        if self.out:
            events |= selectors.EVENT_WRITE
        if not events:
            if self.registered:
                sel.unregister(self.sock)
                self.registered = False
        elif self.registered:
            sel.modify(self.sock, events, self)
        else:
            sel.register(self.sock, events, self)
            self.registered = True

    def on_event(self, mask):
        if mask & selectors.EVENT_WRITE:
            self.flush()
        if mask & selectors.EVENT_READ and not self.closed:
            data = recv_some(self.sock)
            if data is None:
                return
            if data:
                if self.down:
                    self.down[0].send(self.down[1], data)
                else:
                    self.early += data
            else:
                if self.down:
                    self.down[0].finish(self.down[1])
                self.close()
                return
            self.interest()

    def attach(self, conn, sid):
        self.down = (conn, sid)
        if self.early:
            conn.send(sid, bytes(self.early))
            self.early = bytearray()

    def close(self):
        if self.closed:
            return
        self.closed = True
        if self.registered:
            sel.unregister(self.sock)
        self.sock.close()


class H2Conn:
    def __init__(self, sock, listener):
        next_conn[0] += 1
        self.id = next_conn[0]
        log("connection", listener, self.id)
        self.sock = sock
        self.sock.setblocking(False)
        self.listener = listener
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        # Room for a pool's streams: h2's own limit of 100 would refuse the
        # second half of 100 stream-up sessions, two streams each.
        self.h2.local_settings = h2.settings.Settings(
            client=False, initial_values={h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 1000})
        self.h2.initiate_connection()
        self.out = bytearray()
        self.backlog = {}  # stream id -> bytes waiting for window
        self.ending = set()  # streams to end once their backlog is sent
        self.kinds = {}  # stream id -> (kind, relay, extra)
        self.closed = False
        sel.register(self.sock, selectors.EVENT_READ, self)
        self.pump()

    def backlog_of(self, sid):
        return len(self.backlog.get(sid, b""))

    def ack(self, sid, n):
        if self.closed:
            return
        try:
            self.h2.acknowledge_received_data(n, sid)
        except (h2.exceptions.StreamClosedError, KeyError):
            pass
        self.pump()

    def send(self, sid, data):
        if sid in self.backlog:
            self.backlog[sid] += data
        self.pump()

    def finish(self, sid):
        if sid in self.backlog:
            self.ending.add(sid)
        self.pump()

    def respond(self, sid, status, end=False):
        self.h2.send_headers(sid, [(":status", str(status))], end_stream=end)
        if not end:
            self.backlog[sid] = bytearray()

    def pump(self):
        if self.closed:
            return
        for sid in list(self.backlog):
            data = self.backlog[sid]
            try:
                while data:
                    room = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
                    if room <= 0:
                        break
                    self.h2.send_data(sid, bytes(data[:room]))
                    del data[:room]
                if not data and sid in self.ending:
                    self.h2.end_stream(sid)
                    self.ending.discard(sid)
                    del self.backlog[sid]
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, KeyError):
                self.backlog.pop(sid, None)
                self.ending.discard(sid)
        self.out += self.h2.data_to_send()
        if not send_some(self.sock, self.out):
            self.close()
            return
        sel.modify(self.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if self.out else 0), self)
        for kind, relay, _ in self.kinds.values():
            if relay and relay.down and relay.down[0] is self:
                relay.interest()

    def on_event(self, mask):
        if mask & selectors.EVENT_WRITE:
            self.pump()
        if not mask & selectors.EVENT_READ or self.closed:
            return
        data = recv_some(self.sock)
        if data is None:
            return
        if not data:
            self.close()
            return
        try:
            events = self.h2.receive_data(data)
        except h2.exceptions.ProtocolError as e:
            log("problem", "h2: %s" % e)
            self.close()
            return
        for ev in events:
            if isinstance(ev, h2.events.RequestReceived):
                self.request(ev.stream_id, ev.headers, ev.stream_ended is not None)
            elif isinstance(ev, h2.events.DataReceived):
                self.data(ev.stream_id, ev.data, ev.flow_controlled_length)
            elif isinstance(ev, h2.events.StreamEnded):
                self.ended(ev.stream_id)
            elif isinstance(ev, h2.events.StreamReset):
                self.reset(ev.stream_id)
        self.pump()

    def request(self, sid, headers, ended):
        h = {k.decode() if isinstance(k, bytes) else k: v.decode() if isinstance(v, bytes) else v for k, v in headers}
        method, path = h.get(":method", ""), h.get(":path", "")
        log("stream", self.listener, self.id, method, path, h.get(":authority", ""), h.get("content-type", ""))
        parts = [p for p in path.split("?")[0].split("/") if p]
        if method == "GET" and parts and SESSION.fullmatch(parts[-1]):
            if DOWNLOAD_STATUS != 200:
                self.respond(sid, DOWNLOAD_STATUS, end=True)
                return
            relay = sessions.get(parts[-1]) or Relay()
            sessions[parts[-1]] = relay
            self.respond(sid, 200)
            self.kinds[sid] = ("down", relay, parts[-1])
            relay.attach(self, sid)
        elif method == "POST" and len(parts) >= 2 and SESSION.fullmatch(parts[-2]) and parts[-1].isdigit():
            relay = sessions.get(parts[-2]) or Relay()
            sessions[parts[-2]] = relay
            self.kinds[sid] = ("piece", relay, [int(parts[-1]), bytearray()])
            if ended:
                self.ended(sid)
        elif method == "POST" and parts and SESSION.fullmatch(parts[-1]):
            if UPLOAD_STATUS != 200:
                self.respond(sid, UPLOAD_STATUS, end=True)
                return
            relay = sessions.get(parts[-1]) or Relay()
            sessions[parts[-1]] = relay
            self.respond(sid, 200)
            self.kinds[sid] = ("up", relay, None)
            if ended:
                self.ended(sid)
        elif method == "POST":
            if not 200 <= STREAM_ONE_STATUS <= 299:
                self.respond(sid, STREAM_ONE_STATUS, end=True)
                return
            relay = Relay()
            self.respond(sid, STREAM_ONE_STATUS)
            self.kinds[sid] = ("one", relay, None)
            relay.attach(self, sid)
            if ended:
                self.ended(sid)
        else:
            log("problem", "request %s %s" % (method, path))
            self.respond(sid, 404, end=True)

    def data(self, sid, data, n):
        kind, relay, extra = self.kinds.get(sid, (None, None, None))
        if kind == "piece":
            extra[1] += data
            self.ack(sid, n)
        elif kind in ("up", "one"):
            relay.up(data)
            if len(relay.out) < HIGH_WATER:
                self.ack(sid, n)
            else:
                relay.acks.append((self, sid, n))
        else:
            self.ack(sid, n)

    def ended(self, sid):
        kind, relay, extra = self.kinds.get(sid, (None, None, None))
        if kind == "piece":
            relay.pieces[extra[0]] = bytes(extra[1])
            while relay.next_seq in relay.pieces:
                relay.up(relay.pieces.pop(relay.next_seq))
                relay.next_seq += 1
            self.h2.send_headers(sid, [(":status", "200")], end_stream=True)
            del self.kinds[sid]
        elif kind == "up":
            relay.end_up()
            self.finish(sid)
        elif kind == "one":
            relay.end_up()

    def reset(self, sid):
        kind, relay, _ = self.kinds.pop(sid, (None, None, None))
        self.backlog.pop(sid, None)
        self.ending.discard(sid)
        if kind in ("down", "one") and relay:
            relay.close()

    def close(self):
        if self.closed:
            return
        self.closed = True
        sel.unregister(self.sock)
        self.sock.close()
        for kind, relay, _ in self.kinds.values():
            if kind in ("down", "one") and relay:
                relay.close()


class Listener:
    def __init__(self, index):
        self.index = index
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.sock.setblocking(False)
        sel.register(self.sock, selectors.EVENT_READ, self)

    def on_event(self, mask):
        try:
            sock, _ = self.sock.accept()
        except BlockingIOError:
            return
        if TLS:
            # The handshake blocks this loop briefly: loopback clients only.
            sock.setblocking(True)
            sock.settimeout(10)
            try:
                sock = TLS.wrap_socket(sock, server_side=True)
            except (OSError, ssl.SSLError) as e:
                log("problem", "tls: %s" % e)
                sock.close()
                return
        H2Conn(sock, self.index)


listeners = [Listener(i) for i in range(LISTENERS)]
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(" ".join(str(l.sock.getsockname()[1]) for l in listeners))
os.rename(PORT_FILE + ".tmp", PORT_FILE)
while True:
    for key, mask in sel.select():
        key.data.on_event(mask)
