#!/usr/bin/env python3
# The client side of the TrustTunnel test server's self-test, on python3-h2
# (an HTTP/2 implementation apart from the server's nghttp2): one TLS
# connection with ALPN h2, every stream of the JSON plan (on standard input)
# opened on it at once
# with the plan's fields as given (unchecked, so that faulty requests can be
# sent), each stream's bytes sent, then the answers read until every stream
# is done. A stream is done once refused, reset or ended, or once it got the
# number of bytes it expects. With "hold" the connection stays open after
# that, until the server sends GOAWAY or closes it. After GOAWAY, which
# python3-h2 takes as the connection's end, the first stream goes on in
# bare frames: "after_goaway" is sent on it with END_STREAM, and its echo
# read until the server ends the stream or the connection.
#
# Output, a line per event, fields separated by tabs:
#   settings <SETTINGS_MAX_CONCURRENT_STREAMS or "none">
#   stream <index> <status or 0> <hex of the body> <reset code or "-"> <ended 0/1>
#   goaway <last stream id> <error code>
#   after <hex of the echo>
#   closed
# and, with "hold", "ready" once every stream is done (before the rest).
import json
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import hyperframe.frame


class Plan:
    def __init__(self, doc):
        self.streams = doc["streams"]
        self.hold = doc.get("hold", 0)
        self.after = bytes.fromhex(doc.get("after_goaway", ""))
        self.status = [0] * len(self.streams)
        self.body = [bytearray() for _ in self.streams]
        self.reset = ["-"] * len(self.streams)
        self.ended = [False] * len(self.streams)
        self.ids = []

    def done(self, i):
        if self.reset[i] != "-" or self.ended[i]:
            return True
        if self.status[i] == 0:
            return False
        return self.status[i] != 200 or len(self.body[i]) >= self.streams[i].get("expect", 0)


def after_goaway(sock, stream, data, deadline):
    """Ends `stream` with `data` in a bare DATA frame and reads its echo:
    (whether the server closed the connection, the echo)."""
    frame = hyperframe.frame.DataFrame(stream)
    frame.data = data
    frame.flags.add("END_STREAM")
    sock.sendall(frame.serialize())
    pending = b""
    echo = b""
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except (ConnectionError, ssl.SSLError, socket.timeout):
            chunk = b""
        if not chunk:
            return True, echo
        pending += chunk
        while len(pending) >= 9:
            head, length = hyperframe.frame.Frame.parse_frame_header(memoryview(pending[:9]))
            if len(pending) < 9 + length:
                break
            head.parse_body(memoryview(pending[9:9 + length]))
            pending = pending[9 + length:]
            if isinstance(head, hyperframe.frame.DataFrame) and head.stream_id == stream:
                echo += head.data
        # The connection's end is the sign that the stream was finished.
    return False, echo


def main():
    doc = json.load(sys.stdin)
    plan = Plan(doc)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", doc["port"]), timeout=60)
    # Small frames (window updates) must not wait for the peer's ACK.
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock = ctx.wrap_socket(raw, server_hostname="localhost")
    config = h2.config.H2Configuration(client_side=True, validate_outbound_headers=False,
                                       normalize_outbound_headers=False, validate_inbound_headers=False)
    conn = h2.connection.H2Connection(config=config)
    conn.initiate_connection()
    outgoing = []
    for st in plan.streams:
        sid = conn.get_next_available_stream_id()
        plan.ids.append(sid)
        conn.send_headers(sid, [(k, v) for k, v in st["headers"]], end_stream=False)
        outgoing.append(memoryview(bytes.fromhex(st.get("send", ""))))

    def pump():
        """Sends what the flow-control windows allow; ends a stream once all
        of its bytes are out when the plan says so."""
        for i, sid in enumerate(plan.ids):
            if outgoing[i] is None or plan.reset[i] != "-" or plan.ended[i]:
                continue
            while outgoing[i]:
                n = min(len(outgoing[i]), conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                if n <= 0:
                    break
                conn.send_data(sid, bytes(outgoing[i][:n]))
                outgoing[i] = outgoing[i][n:]
            if not outgoing[i]:
                if plan.streams[i].get("end"):
                    conn.end_stream(sid)
                outgoing[i] = None

    pump()
    sock.sendall(conn.data_to_send())

    max_streams = "none"
    goaway = None
    after = b""
    closed = False
    deadline = time.monotonic() + 60

    ready = []

    def waiting():
        if not all(plan.done(i) for i in range(len(plan.streams))):
            return True
        if not plan.hold or closed:
            return False
        if not ready:
            # The test may act on the server now.
            ready.append(True)
            print("ready")
            sys.stdout.flush()
        return True

    while waiting() and time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except (ConnectionError, ssl.SSLError, socket.timeout):
            chunk = b""
        if not chunk:
            closed = True
            break
        for event in conn.receive_data(chunk):
            i = plan.ids.index(event.stream_id) if getattr(event, "stream_id", None) in plan.ids else None
            if isinstance(event, h2.events.RemoteSettingsChanged):
                changed = event.changed_settings.get(h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS)
                if changed is not None:
                    max_streams = str(changed.new_value)
            elif isinstance(event, h2.events.ResponseReceived) and i is not None:
                plan.status[i] = int(dict(event.headers)[b":status"])
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                if i is not None:
                    plan.body[i] += event.data
            elif isinstance(event, h2.events.StreamEnded) and i is not None:
                plan.ended[i] = True
            elif isinstance(event, h2.events.StreamReset) and i is not None:
                plan.reset[i] = str(int(event.error_code))
            elif isinstance(event, h2.events.ConnectionTerminated):
                goaway = (event.last_stream_id, int(event.error_code))
        if goaway is None:
            pump()
        if goaway is not None and plan.hold:
            closed, after = after_goaway(sock, plan.ids[0], plan.after, deadline)
            break
        pending = conn.data_to_send()
        if pending:
            try:
                sock.sendall(pending)
            except (ConnectionError, ssl.SSLError):
                closed = True
                break

    print("settings\t" + max_streams)
    for i in range(len(plan.streams)):
        print("stream\t%d\t%d\t%s\t%s\t%d" % (i, plan.status[i], plan.body[i].hex(), plan.reset[i],
                                             1 if plan.ended[i] else 0))
    if goaway is not None:
        print("goaway\t%d\t%d" % goaway)
        print("after\t" + after.hex())
    if closed:
        print("closed")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
