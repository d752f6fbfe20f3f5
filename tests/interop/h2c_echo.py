#!/usr/bin/python3
# An HTTP/2 cleartext echo for the carrier tests, on python3-h2: every
# request stream is answered with 200 and a gRPC content type, its body
# bytes are sent back as they come, and the end of the request ends the
# response (with a grpc-status trailer, which gRPC proxies want).
# Usage: h2c_echo.py PORT_FILE
import sys

import h2.config
import h2.connection
import h2.events

from peer_listener import serve_forever


def serve(sock):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    backlog = {}  # stream id -> bytes waiting for window
    ended = set()

    def pump():
        for sid in list(backlog):
            data = backlog[sid]
            while data:
                room = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                if room <= 0:
                    break
                conn.send_data(sid, data[:room])
                data = data[room:]
            backlog[sid] = data
            if not data and sid in ended:
                conn.send_headers(sid, [("grpc-status", "0")], end_stream=True)
                del backlog[sid]
                ended.discard(sid)

    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return
        try:
            events = conn.receive_data(chunk)
        except Exception:
            return
        for ev in events:
            if isinstance(ev, h2.events.RequestReceived):
                conn.send_headers(ev.stream_id, [(":status", "200"), ("content-type", "application/grpc")])
                backlog[ev.stream_id] = b""
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                if ev.stream_id in backlog:
                    backlog[ev.stream_id] += ev.data
            elif isinstance(ev, h2.events.StreamEnded):
                ended.add(ev.stream_id)
            elif isinstance(ev, h2.events.StreamReset):
                backlog.pop(ev.stream_id, None)
                ended.discard(ev.stream_id)
        pump()
        sock.sendall(conn.data_to_send())


serve_forever(sys.argv[1], serve)
