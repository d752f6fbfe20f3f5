#!/usr/bin/python3
# Writes tests/data/virtio/scapy_packets.txt: packets whose checksums Debian's
# python3-scapy computed, one "name hex" line each. The virtio tests split
# and coalesce their own packets and compare the bytes with these.
#   /usr/bin/python3 tests/oracles/make_virtio_packets.py > tests/data/virtio/scapy_packets.txt
from scapy.all import IP, IPv6, TCP, UDP, Raw, raw
from scapy.utils import checksum

def payload(n, seed):
    return bytes((seed + i * 7) & 0xFF for i in range(n))

def line(name, pkt):
    print(name, raw(pkt).hex())

ip4 = dict(src="10.0.0.2", dst="203.0.113.5", ttl=64, id=0x1234, flags="DF")
tcp = dict(sport=40000, dport=443, ack=77, window=65535)
data = payload(3000, 3)

# A TCP super-packet of 3000 payload bytes (FIN, PSH, ACK) and the three
# 1000-byte segments it splits into.
line("tcp4_super", IP(**ip4) / TCP(seq=1000, flags="FPA", **tcp) / Raw(data))
for k in range(3):
    flags = "FPA" if k == 2 else "A"
    ip = dict(ip4, id=0x1234 + k)
    line("tcp4_seg%d" % k, IP(**ip) / TCP(seq=1000 + 1000 * k, flags=flags, **tcp) / Raw(data[1000 * k:1000 * (k + 1)]))

# The same 3000 bytes coalesced from three ACK segments: IPv4 length and
# header checksum as merged, the TCP checksum field holding the folded
# pseudo-header sum of the whole segment (what the kernel completes).
merged = IP(**ip4) / TCP(seq=1000, flags="A", **tcp) / Raw(data)
merged = IP(raw(merged))
ph = bytes(map(int, "10.0.0.2".split("."))) + bytes(map(int, "203.0.113.5".split("."))) + bytes([0, 6]) + (3020).to_bytes(2, "big")
pseudo = (~checksum(ph)) & 0xFFFF
body = bytearray(raw(merged))
body[36:38] = pseudo.to_bytes(2, "big")
print("tcp4_merged", body.hex())
for k in range(3):
    ip = dict(ip4, id=0x1234 + k)
    line("tcp4_in%d" % k, IP(**ip) / TCP(seq=1000 + 1000 * k, flags="A", **tcp) / Raw(data[1000 * k:1000 * (k + 1)]))

# A UDP super-packet over IPv6 (1200 + 1200 + 800 bytes) and its segments.
ip6 = dict(src="fdfe:dcba:9876::2", dst="2001:db8::5", hlim=64)
udata = payload(3200, 11)
line("udp6_super", IPv6(**ip6) / UDP(sport=5353, dport=53) / Raw(udata))
for k, (a, b) in enumerate([(0, 1200), (1200, 2400), (2400, 3200)]):
    line("udp6_seg%d" % k, IPv6(**ip6) / UDP(sport=5353, dport=53) / Raw(udata[a:b]))

# Odd lengths and both families for the plain checksum functions.
line("udp4_odd", IP(src="192.0.2.1", dst="198.51.100.7", id=7) / UDP(sport=1, dport=65535) / Raw(payload(33, 1)))
line("tcp6_odd", IPv6(src="::1", dst="fe80::1234", hlim=1) / TCP(sport=80, dport=8080, seq=0xFFFFFFF0, flags="S") / Raw(payload(7, 200)))
line("tcp4_opts", IP(src="198.18.0.2", dst="198.18.0.1", id=0xFFFF) / TCP(sport=10000, dport=7890, flags="SA", options=[("MSS", 1460), ("NOP", None), ("WScale", 7)]))
