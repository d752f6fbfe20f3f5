#!/usr/bin/python3
# An h2mux peer on python3-h2, both ends.
#
#   h2mux_double.py PORT_FILE server
#     Serves HTTP/2. Each stream must come from a client that announced an
#     8 MiB window and a 32 KiB frame, carry a head of only `:method`
#     CONNECT and `:authority`, and begin its body with the sing-mux stream
#     request (flags 00 00, address), in the first DATA frame or cut over
#     several. Such a stream gets status 200 and, after a 00 status byte,
#     the rest of its body back; any other gets 500.
#   h2mux_double.py PORT_FILE client PORT
#     Opens one CONNECT stream to PORT with a stream request and "ping";
#     exits 0 when the answer is status 200 with 00 "ping" in its body.
import socket
import sys

import h2.config
import h2.connection
import h2.events

from peer_listener import serve_forever

WINDOW = 8388608
FRAME = 32768
REQUEST = bytes.fromhex("0000017f0000010050")


def config(client_side):
    # This python3-h2 takes no CONNECT without `:path`; the head is checked
    # here instead.
    return h2.config.H2Configuration(client_side=client_side, validate_inbound_headers=False,
                                     validate_outbound_headers=False)


def head_ok(conn, sid, headers):
    names = [(n.decode() if isinstance(n, bytes) else n) for n, _ in headers]
    values = dict((n.decode() if isinstance(n, bytes) else n, v.decode() if isinstance(v, bytes) else v)
                  for n, v in headers)
    return (sorted(names) == [":authority", ":method"] and values[":method"] == "CONNECT"
            and conn.local_flow_control_window(sid) == WINDOW and conn.max_outbound_frame_size == FRAME)


def request_len(data):
    # Flags 00 00 (a TCP stream), then a SOCKS address: its length with
    # them, None while it is not whole, 0 when it is not such a request.
    if len(data) < 4:
        return None
    if data[:2] != b"\x00\x00":
        return 0
    sizes = {1: 4, 4: 16}
    if data[2] == 3:
        size = 1 + data[3]
    elif data[2] in sizes:
        size = sizes[data[2]]
    else:
        return 0
    used = 3 + size + 2
    return used if len(data) >= used else None


def serve(sock):
    conn = h2.connection.H2Connection(config(False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    streams = {}  # id -> the request's bytes so far, or "open"
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return
        try:
            events = conn.receive_data(chunk)
        except Exception:
            sock.close()
            return
        for ev in events:
            if isinstance(ev, h2.events.RequestReceived):
                if head_ok(conn, ev.stream_id, ev.headers):
                    streams[ev.stream_id] = b""
                else:
                    conn.send_headers(ev.stream_id, [(":status", "500")], end_stream=True)
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                state = streams.get(ev.stream_id)
                if isinstance(state, bytes):
                    # DATA frames draw no line in the body: the request may
                    # come cut, or with the first bytes after it.
                    state += ev.data
                    used = request_len(state)
                    if used is None:
                        streams[ev.stream_id] = state
                        continue
                    if used == 0:
                        conn.send_headers(ev.stream_id, [(":status", "500")], end_stream=True)
                        del streams[ev.stream_id]
                        continue
                    conn.send_headers(ev.stream_id, [(":status", "200")])
                    conn.send_data(ev.stream_id, b"\x00")
                    streams[ev.stream_id] = "open"
                    if state[used:]:
                        conn.send_data(ev.stream_id, state[used:])
                elif state == "open" and ev.data:
                    conn.send_data(ev.stream_id, ev.data)
            elif isinstance(ev, h2.events.StreamEnded):
                if streams.pop(ev.stream_id, None) == "open":
                    conn.end_stream(ev.stream_id)
        sock.sendall(conn.data_to_send())


def client(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    conn = h2.connection.H2Connection(config(True))
    conn.initiate_connection()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "CONNECT"), (":authority", "127.0.0.1")])
    conn.send_data(sid, REQUEST + b"ping")
    sock.sendall(conn.data_to_send())
    status, body = None, b""
    while len(body) < 5:
        chunk = sock.recv(65536)
        if not chunk:
            break
        for ev in conn.receive_data(chunk):
            if isinstance(ev, h2.events.ResponseReceived):
                status = dict(ev.headers).get(b":status")
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, sid)
                body += ev.data
        sock.sendall(conn.data_to_send())
    print("status", status, "body", body.hex())
    sys.exit(0 if status == b"200" and body == b"\x00ping" else 1)


if __name__ == "__main__":
    if sys.argv[2] == "server":
        serve_forever(sys.argv[1], serve)
    else:
        client(int(sys.argv[3]))
