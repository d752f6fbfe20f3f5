#!/usr/bin/env python3
# Writes the seed inputs of h2c_fuzz: HTTP/2 frames as a client sends them
# after the preface (the target adds the preface itself), behind the
# target's option byte. Header blocks use HPACK forms a client really sends:
# indexed fields, literals with an indexed name, literals with a new name,
# a dynamic-table entry and its reuse. Run it again after changing a seed.
import os
import struct
import sys


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


DATA, HEADERS, PRIORITY, RST, SETTINGS, PING, GOAWAY, WINDOW, CONTINUATION = 0, 1, 2, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, PADDED, PRIO = 0x1, 0x4, 0x8, 0x20


def lit(index, value):  # literal without indexing, indexed name (4-bit prefix)
    v = value.encode()
    return bytes([index]) + bytes([len(v)]) + v


def lit_new(name, value, incremental=False):
    n, v = name.encode(), value.encode()
    return bytes([0x40 if incremental else 0x00, len(n)]) + n + bytes([len(v)]) + v


def request(method, path, extra=b"", authority="127.0.0.1"):
    block = {"GET": b"\x82", "POST": b"\x83"}.get(method) or lit(2, method)
    block += b"\x86" + (b"\x84" if path == "/" else lit(4, path)) + lit(1, authority)
    return block + extra


AUTH = lit_new("authorization", "Bearer s3cr3t")
SETTINGS_EMPTY = frame(SETTINGS, 0, 0)
SETTINGS_ACK = frame(SETTINGS, 1, 0)


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


seeds = {
    "get_version": SETTINGS_EMPTY + frame(HEADERS, END_STREAM | END_HEADERS, 1, request("GET", "/version", AUTH)),
    "no_credentials": SETTINGS_EMPTY + frame(HEADERS, END_STREAM | END_HEADERS, 1, request("GET", "/version")),
    "head_and_options": SETTINGS_EMPTY
    + frame(HEADERS, END_STREAM | END_HEADERS, 1, request("HEAD", "/version", AUTH))
    + frame(HEADERS, END_STREAM | END_HEADERS, 3,
            request("OPTIONS", "/version", lit_new("access-control-request-private-network", "true"))),
    "post_body": SETTINGS_EMPTY
    + frame(HEADERS, END_HEADERS, 1, request("POST", "/echo", AUTH + lit(28, "11")))
    + frame(DATA, 0, 1, b'{"mode":')
    + frame(DATA, END_STREAM, 1, b'"rule"}'),
    "padded_priority": SETTINGS_EMPTY
    + frame(HEADERS, END_STREAM | END_HEADERS | PADDED | PRIO, 1,
            b"\x03" + struct.pack(">IB", 0x80000000, 15) + request("GET", "/version", AUTH) + b"\0\0\0")
    + frame(PRIORITY, 0, 3, struct.pack(">IB", 1, 200)),
    "continuation": SETTINGS_EMPTY
    + frame(HEADERS, END_STREAM, 1, request("GET", "/version")[:5])
    + frame(CONTINUATION, END_HEADERS, 1, request("GET", "/version")[5:] + AUTH),
    "dynamic_table": SETTINGS_EMPTY
    + frame(HEADERS, END_STREAM | END_HEADERS, 1,
            request("GET", "/stream", lit_new("authorization", "Bearer s3cr3t", incremental=True)))
    # 0xbe: the entry just added, reused.
    + frame(HEADERS, END_STREAM | END_HEADERS, 3, request("GET", "/missing", b"\xbe")),
    "stream_small_window": settings((4, 5), (5, 16384), (1, 0))
    + frame(HEADERS, END_STREAM | END_HEADERS, 1, request("GET", "/stream", AUTH))
    + frame(WINDOW, 0, 1, struct.pack(">I", 7))
    + frame(WINDOW, 0, 0, struct.pack(">I", 100))
    + frame(PING, 0, 0, b"8 bytes!"),
    "reset_and_goaway": SETTINGS_EMPTY
    + frame(HEADERS, END_HEADERS, 1, request("POST", "/echo", AUTH))
    + frame(RST, 0, 1, struct.pack(">I", 8))
    + frame(HEADERS, END_STREAM | END_HEADERS, 3, request("GET", "/stream", AUTH))
    + frame(GOAWAY, 0, 0, struct.pack(">II", 3, 0) + b"bye"),
    "many_streams": SETTINGS_EMPTY
    + b"".join(frame(HEADERS, END_STREAM | END_HEADERS, 2 * i + 1, request("GET", "/version", AUTH))
               for i in range(34)),
    "settings_ack_and_trailers": SETTINGS_EMPTY + SETTINGS_ACK
    + frame(HEADERS, END_HEADERS, 1, request("POST", "/echo", AUTH))
    + frame(DATA, 0, 1, b"abc")
    + frame(HEADERS, END_STREAM | END_HEADERS, 1, lit_new("x-trailer", "1")),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "h2c")
os.makedirs(out, exist_ok=True)
for name, body in seeds.items():
    # Option byte: reads of 16 bytes, with the secret set.
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([0x0f << 1 | 1]) + body)
