#!/usr/bin/env python3
"""Writes vectors.txt beside it (python3 make_vectors.py > vectors.txt): the first-write byte tables of the protocol plugins, and server
packets for auth_chain, from a separate reading of the wire formats. The
random source counts bytes up from 0 (intn(n) = counter % n, one step per
byte and per number), the clock reads 1700000000."""
import base64, hashlib, hmac, struct, zlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

class Counting:
    def __init__(self): self.n = 0
    def byte(self):
        v = self.n; self.n = (self.n + 1) & 0xFF; return v
    def fill(self, k): return bytes(self.byte() for _ in range(k))
    def intn(self, m): return self.byte() % m

NOW = 1700000000
KEY = bytes(range(0x10, 0x20))
IV = bytes(range(0xA0, 0xB0))
CLIENT = bytes([1, 2, 3, 4])
CONN = 7
DATA = bytes([1, 127, 0, 0, 1, 0, 80]) + b"GET /"

def head_size(d):
    if len(d) < 2: return 30
    t = d[0] & 7
    return {1: 7, 4: 19, 3: d[1] + 4}.get(t, 30)

def rand_len_head(n):
    return bytes([n + 1]) if n < 128 else b"\xff" + struct.pack(">H", n + 3)

def sha1_v4_first(data):
    r = Counting()
    datalen = min(len(data), head_size(data) + r.intn(32))
    n = 0 if datalen >= 1189 else (r.intn(512) if datalen < 389 else r.intn(256))
    pad = r.fill(n)
    L = datalen + n + (29 if n < 128 else 31)
    crc = zlib.crc32(struct.pack(">H", L) + b"auth_sha1_v4" + KEY)
    f = struct.pack(">H", L) + struct.pack("<I", crc) + rand_len_head(n) + pad
    f += struct.pack("<I", NOW & 0xFFFFFFFF) + CLIENT + struct.pack("<I", CONN) + data[:datalen]
    f += hmac.new(IV + KEY, f, hashlib.sha1).digest()[:10]
    rest = data[datalen:]
    if rest:
        p = len(rest)
        n = 0 if p > 1200 else (r.intn(256) if p > 400 else r.intn(512))
        pad = r.fill(n)
        L = p + n + (9 if n < 128 else 11)
        g = struct.pack(">H", L)
        g += struct.pack("<H", zlib.crc32(g) & 0xFFFF) + rand_len_head(n) + pad + rest
        g += struct.pack("<I", zlib.adler32(g))
        f += g
    return f

def evp16(text):
    out, prev = b"", b""
    while len(out) < 16:
        prev = hashlib.md5(prev + text).digest(); out += prev
    return out[:16]

def aes_block(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()

def aes128_first(data, md5, param_key):
    h = hashlib.md5 if md5 else hashlib.sha1
    salt = b"auth_aes128_md5" if md5 else b"auth_aes128_sha1"
    r = Counting()
    r.fill(4)  # fallback id drawn when the plugin is made
    user_id = struct.pack("<I", 1234)
    user_key = h(param_key).digest()
    mac = lambda k, m, n: hmac.new(k, m, h).digest()[:n]
    n = min(len(data), head_size(data) + r.intn(32))
    rr = r.intn(1024 if n <= 400 else 512)
    check = r.intn(256)
    hk = IV + KEY
    block = struct.pack("<I", NOW) + CLIENT + struct.pack("<I", CONN) + struct.pack("<HH", n + rr + 35, rr)
    enc = aes_block(evp16(base64.b64encode(user_key) + salt), block)
    p = bytes([check]) + mac(hk, bytes([check]), 6)
    mid = user_id + enc
    p += mid + mac(hk, mid, 4) + r.fill(rr) + data[:n]
    p += mac(user_key, p, 4)
    rest = data[n:]
    pack_id = 1
    if rest:
        b = len(rest); m = len(data); over = 9
        # padding of the last packet: a short one below 901 bytes draws a real (0 here)
        pad_len = 0 if m + over >= 32768 else (0 if b == 1451 else (r.intn(1451 - b) if 901 <= b < 1451 else 0))
        pad = r.fill(pad_len)
        k = user_key + struct.pack("<I", pack_id)
        L = b + pad_len + (9 if pad_len < 128 else 11)
        q = struct.pack("<H", L)
        q += mac(k, q, 2)
        q += (bytes([pad_len + 1]) if pad_len < 128 else b"\xff" + struct.pack("<H", pad_len + 3)) + pad + rest
        q += mac(k, q, 4)
        p += q
    return p

M64 = (1 << 64) - 1
class Xs:
    def __init__(s): s.s = [0, 0]
    def next(s):
        x, y = s.s; s.s[0] = y
        x ^= (x << 23) & M64
        x ^= y ^ (x >> 17) ^ (y >> 26)
        s.s[1] = x
        return (x + y) & M64
    def init(s, b): s.s = [int.from_bytes(b[0:8], "little"), int.from_bytes(b[8:16], "little")]
    def init_len(s, h, L):
        c = bytearray(h[:16]); c[0] = L & 0xFF; c[1] = (L >> 8) & 0xFF
        s.init(bytes(c))
        for _ in range(4): s.next()

def lists(key):
    g = Xs(); g.init(key)
    c = g.next() % 8 + 4; a = sorted(((g.next() % 2340) % 2040) % 1440 for _ in range(c))
    c = g.next() % 16 + 8; b = sorted(((g.next() % 2340) % 2040) % 1440 for _ in range(c))
    return a, b

def pad_a(L, g):
    if L > 1300: return g.next() % 31
    if L > 900: return g.next() % 127
    if L > 400: return g.next() % 521
    return g.next() % 1021

def padding(variant, L, h, g, tabs, over):
    if variant == "a":
        if L > 1440: return 0
        g.init_len(h, L); return pad_a(L, g)
    if L >= 1440: return 0
    g.init_len(h, L)
    T = L + over
    a, b = tabs
    p = sum(1 for v in a if v < T); f = p + g.next() % len(a)
    if f < len(a): return a[f] - T
    p2 = sum(1 for v in b if v < T); f2 = p2 + g.next() % len(b)
    if f2 < len(b): return b[f2] - T
    if f2 < p2 + len(b) - 1: return 0
    return pad_a(L, g)

class Rc4:
    def __init__(s, key):
        s.s = list(range(256)); j = 0
        for i in range(256):
            j = (j + s.s[i] + key[i % len(key)]) & 0xFF; s.s[i], s.s[j] = s.s[j], s.s[i]
        s.i = s.j = 0
    def apply(s, data):
        out = bytearray()
        for c in data:
            s.i = (s.i + 1) & 0xFF; s.j = (s.j + s.s[s.i]) & 0xFF
            s.s[s.i], s.s[s.j] = s.s[s.j], s.s[s.i]
            out.append(c ^ s.s[(s.s[s.i] + s.s[s.j]) & 0xFF])
        return bytes(out)

def md5mac(k, m): return hmac.new(k, m, hashlib.md5).digest()

class Chain:
    def __init__(s, variant):
        s.v = variant; s.r = Counting(); s.r.fill(4)
        s.user_id = struct.pack("<I", 1234); s.user_key = b"x"
        s.tabs = lists(KEY) if variant == "b" else ([], [])
        s.over = 4; s.gc = Xs(); s.gs = Xs(); s.pack_id = 1; s.recv_id = 1

    def pack(s, payload):
        body = s.enc.apply(payload)
        k = s.user_key + struct.pack("<I", s.pack_id); s.pack_id += 1
        h = s.last_client; L = len(payload)
        out = bytes([(L & 0xFF) ^ h[14], ((L >> 8) & 0xFF) ^ h[15]])
        P = padding(s.v, L, h, s.gc, s.tabs, s.over)
        pad = s.r.fill(P)
        if L == 0 or P == 0: out += pad + body
        else:
            P1 = (s.gc.next() % 8589934609) % P
            out += pad[:P1] + body + pad[P1:]
        m = md5mac(k, out); s.last_client = m
        return out + m[:2]

    def first(s, data):
        first = min(len(data), head_size(data) + s.r.intn(32))
        check = s.r.fill(4)
        h = md5mac(IV + KEY, check); s.last_client = h
        out = check + h[:8] + bytes(a ^ b for a, b in zip(s.user_id, h[8:12]))
        block = struct.pack("<I", NOW) + CLIENT + struct.pack("<I", CONN) + struct.pack("<H", s.over) + b"\0\0"
        out += aes_block(evp16(base64.b64encode(s.user_key) + b"auth_chain_" + s.v.encode()), block)
        s.last_server = md5mac(s.user_key, out[12:32])
        out += s.last_server[:4]
        key = evp16(base64.b64encode(s.user_key) + base64.b64encode(h))
        s.enc = Rc4(key); s.server_enc = Rc4(key)
        out += s.pack(data[:first])
        rest = data[first:]
        while len(rest) > 2800:
            out += s.pack(rest[:2800]); rest = rest[2800:]
        if rest: out += s.pack(rest)
        return out

    def server_packet(s, payload, pad_byte=0xEE):
        # The server's side: masked with last_server, its own generator.
        body = s.server_enc.apply(payload)
        k = s.user_key + struct.pack("<I", s.recv_id); s.recv_id += 1
        h = s.last_server; L = len(payload)
        out = bytes([(L & 0xFF) ^ h[14], ((L >> 8) & 0xFF) ^ h[15]])
        P = padding(s.v, L, h, s.gs, s.tabs, s.over)
        pad = bytes([pad_byte]) * P
        if L == 0 or P == 0: out += pad + body
        else:
            P1 = (s.gs.next() % 8589934609) % P
            out += pad[:P1] + body + pad[P1:]
        m = md5mac(k, out); s.last_server = m
        return out + m[:2]

def server_datagram(plain, tag7):
    user_key = b"x"
    d = md5mac(KEY, tag7)
    g = Xs(); g.init(d); P = g.next() % 127
    out = Rc4(evp16(base64.b64encode(user_key) + base64.b64encode(d))).apply(plain) + bytes([0x55]) * P + tag7
    return out + md5mac(user_key, out)[:1]

def hx(b): return b.hex()

print("sha1_v4", hx(sha1_v4_first(DATA)))
print("aes128_md5", hx(aes128_first(DATA, True, b"x")))
print("aes128_sha1", hx(aes128_first(DATA, False, b"x")))
for v in "ab":
    c = Chain(v)
    print("chain_" + v, hx(c.first(DATA)))
    print("chain_" + v + "_server", hx(c.server_packet(b"\x00\x00hello") + c.server_packet(b"") + c.server_packet(b"world" * 100)))
c = Chain("a"); c.first(DATA)
print("chain_a_server_short", hx(c.server_packet(b"\x07") + c.server_packet(b"ok")))
d = md5mac(KEY, bytes(range(7))); g = Xs(); g.init(d)
assert g.next() % 127 > 1  # a 9-byte datagram with this tag has padding past its plaintext
print("chain_datagram", hx(server_datagram(bytes([1, 127, 0, 0, 1, 0, 53]) + b"answer", bytes(range(7)))))
