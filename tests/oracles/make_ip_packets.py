#!/usr/bin/python3
# Usage: make_ip_packets.py <output folder>   (Debian python3-scapy)
# Writes the packets the IP codec's tests compare against, built and
# checksummed by scapy: checksums.txt (packets whose every checksum field
# scapy filled in), rewrites.txt (TCP packets before and after the NAT
# rewrite) and builders.txt (UDP replies, echo replies and Destination
# Unreachable answers the stack makes). One "name hex" per line; the
# parameters of each case are repeated in the tests' tables.
import sys
from scapy.all import IP, IPv6, TCP, UDP, ICMP, Raw, IPOption, raw
from scapy.layers.inet6 import ICMPv6EchoRequest, ICMPv6EchoReply, ICMPv6DestUnreach, IPv6ExtHdrHopByHop

out = sys.argv[1]

def payload(n, seed=0):
    return bytes((seed + i * 7) & 0xFF for i in range(n))

def ones(data):
    if len(data) % 2:
        data += b'\0'
    s = sum(int.from_bytes(data[i:i + 2], 'big') for i in range(0, len(data), 2))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s

tcp_opts = [('MSS', 1460), ('SAckOK', b''), ('Timestamp', (12345, 0)), ('NOP', None), ('WScale', 7)]

checksums = [
    ('tcp4_syn_options', IP(src='10.0.0.2', dst='203.0.113.5', id=0x1c46, flags='DF')
     / TCP(sport=40000, dport=443, flags='S', seq=1000, window=64240, options=tcp_opts)),
    ('tcp4_odd_payload', IP(src='192.168.1.20', dst='93.184.216.34', ttl=63)
     / TCP(sport=51515, dport=80, flags='PA', seq=7, ack=9) / Raw(payload(333))),
    ('tcp4_ip_options', IP(src='10.1.2.3', dst='10.3.2.1', options=[IPOption(b'\x94\x04\x00\x00')])
     / TCP(sport=1, dport=2, flags='A')),
    ('tcp6_payload', IPv6(src='fdfe:dcba:9876::2', dst='2001:db8::80')
     / TCP(sport=10001, dport=443, flags='PA') / Raw(payload(1000, 3))),
    ('udp4_dns', IP(src='10.233.0.2', dst='10.231.0.2') / UDP(sport=5353, dport=53) / Raw(payload(29, 1))),
    ('udp6_odd', IPv6(src='2001:db8::1', dst='2001:db8::2') / UDP(sport=7, dport=7) / Raw(payload(101, 9))),
    ('udp4_empty', IP(src='1.2.3.4', dst='5.6.7.8') / UDP(sport=1000, dport=2000)),
    ('icmp4_echo_odd', IP(src='10.233.0.2', dst='10.231.0.2') / ICMP(type=8, id=0x4242, seq=1) / Raw(payload(57))),
    ('icmp6_echo', IPv6(src='fdfe:dcba:9876::1', dst='2001:db8::9') / ICMPv6EchoRequest(id=77, seq=2, data=payload(56))),
    ('icmp6_echo_odd', IPv6(src='fe80::1', dst='ff02::1') / ICMPv6EchoRequest(id=1, seq=1, data=payload(3))),
]

# A UDP payload whose ones'-complement sum comes out as 0xFFFF: its
# checksum is 0, sent as 0xFFFF.
base_udp = IP(src='10.0.0.1', dst='10.0.0.2') / UDP(sport=1111, dport=2222) / Raw(b'\0\0')
pseudo = bytes([10, 0, 0, 1, 10, 0, 0, 2, 0, 17]) + (10).to_bytes(2, 'big')
head = raw(base_udp)[20:26]
rest = ones(pseudo + head)
word = (0xFFFF - rest) % 0xFFFF
ffff = IP(src='10.0.0.1', dst='10.0.0.2') / UDP(sport=1111, dport=2222) / Raw(word.to_bytes(2, 'big'))
assert IP(raw(ffff))[UDP].chksum == 0xFFFF
checksums.append(('udp4_sum_ffff', ffff))

with open(f'{out}/checksums.txt', 'w') as f:
    for name, pkt in checksums:
        f.write(f'{name} {raw(pkt).hex()}\n')

# The NAT rewrite: a client flow turned towards the kernel listener, and
# the listener's answer turned back.
rewrites = [
    ('v4_client_syn',
     IP(src='10.0.0.2', dst='203.0.113.5', id=0x1c46, flags='DF', ttl=64)
     / TCP(sport=40000, dport=443, flags='S', seq=1000, options=tcp_opts),
     IP(src='198.18.0.2', dst='198.18.0.1', id=0x1c46, flags='DF', ttl=64)
     / TCP(sport=10000, dport=31337, flags='S', seq=1000, options=tcp_opts)),
    ('v4_listener_synack',
     IP(src='198.18.0.1', dst='198.18.0.2', id=0, flags='DF', ttl=64)
     / TCP(sport=31337, dport=10000, flags='SA', seq=5000, ack=1001, options=tcp_opts),
     IP(src='203.0.113.5', dst='10.0.0.2', id=0, flags='DF', ttl=64)
     / TCP(sport=443, dport=40000, flags='SA', seq=5000, ack=1001, options=tcp_opts)),
    ('v6_client_data',
     IPv6(src='2001:db8:1::2', dst='2001:db8:2::5', hlim=61)
     / TCP(sport=40001, dport=8443, flags='PA', seq=1, ack=2) / Raw(payload(77, 5)),
     IPv6(src='fdfe:dcba:9876::2', dst='fdfe:dcba:9876::1', hlim=61)
     / TCP(sport=65535, dport=31338, flags='PA', seq=1, ack=2) / Raw(payload(77, 5))),
]
with open(f'{out}/rewrites.txt', 'w') as f:
    for name, before, after in rewrites:
        f.write(f'{name} {raw(before).hex()} {raw(after).hex()}\n')

builders = []
# UDP replies (source, destination, payload as in the tests' table).
builders.append(('udp4_reply', IP(src='203.0.113.5', dst='10.0.0.2', id=0, ttl=64)
                 / UDP(sport=53, dport=40000) / Raw(b'hello world!')))
builders.append(('udp4_reply_odd', IP(src='198.18.0.1', dst='10.233.0.2', id=0, ttl=64)
                 / UDP(sport=7, dport=5555) / Raw(b'abcdefghijklm')))
builders.append(('udp6_reply', IPv6(src='2001:db8::5', dst='fdfe:dcba:9876::2', hlim=64)
                 / UDP(sport=443, dport=50000) / Raw(b'\x01\x02\x03\x04\x05')))
builders.append(('udp4_reply_ffff', IP(src='10.0.0.1', dst='10.0.0.2', id=0, ttl=64)
                 / UDP(sport=1111, dport=2222) / Raw(word.to_bytes(2, 'big'))))

# Destination Unreachable: the IPv4 one quotes the whole packet, the IPv6
# one as much as 1280 bytes hold.
off4 = raw(IP(src='10.233.0.2', dst='10.231.0.5', id=7, ttl=63) / ICMP(type=8, id=0x1234, seq=1) / Raw(payload(56)))
builders.append(('offending4', IP(off4)))
builders.append(('unreach4', IP(src='10.231.0.5', dst='10.233.0.2', id=0, ttl=64) / ICMP(type=3, code=1) / Raw(off4)))
off4_max = raw(IP(src='10.233.0.2', dst='10.231.0.5', id=8) / ICMP(type=8, id=1, seq=2) / Raw(payload(540 - 28)))
assert len(off4_max) == 540
builders.append(('offending4_540', IP(off4_max)))
builders.append(('unreach4_540', IP(src='10.231.0.5', dst='10.233.0.2', id=0, ttl=64) / ICMP(type=3, code=1)
                 / Raw(off4_max)))
off6 = raw(IPv6(src='fdfe:dcba:9876::1', dst='2001:db8::dead') / ICMPv6EchoRequest(id=9, seq=3, data=payload(2000 - 48)))
assert len(off6) == 2000
builders.append(('offending6_2000', IPv6(off6)))
builders.append(('unreach6_2000', IPv6(src='2001:db8::dead', dst='fdfe:dcba:9876::1', hlim=64)
                 / ICMPv6DestUnreach(code=3) / Raw(off6[:1232])))

# Echo replies rebuilt from what a ping socket got back: the kernel's own
# identifier (0x0077) is replaced by the request's.
req4 = IP(src='10.233.0.2', dst='10.231.0.2', id=99, ttl=63) / ICMP(type=8, id=0x4242, seq=7) / Raw(payload(48, 2))
got4 = ICMP(type=0, id=0x0077, seq=7) / Raw(payload(48, 2))
builders.append(('echo4_request', req4))
builders.append(('echo4_received', got4))
builders.append(('echo4_reply', IP(src='10.231.0.2', dst='10.233.0.2', id=0, ttl=64)
                 / ICMP(type=0, id=0x4242, seq=7) / Raw(payload(48, 2))))
req6 = IPv6(src='fdfe:dcba:9876::1', dst='2001:db8::9', hlim=60) / ICMPv6EchoRequest(id=0x5151, seq=4, data=payload(21, 4))
got6 = ICMPv6EchoReply(id=0x0077, seq=4, data=payload(21, 4))
# A ping socket hands the message as received; its checksum is the
# sender's, over addresses the rebuild does not use.
got6_raw = raw(IPv6(src='2001:db8::9', dst='2001:db8::100') / got6)[40:]
builders.append(('echo6_request', req6))
builders.append(('echo6_received', Raw(got6_raw)))
builders.append(('echo6_reply', IPv6(src='2001:db8::9', dst='fdfe:dcba:9876::1', hlim=64)
                 / ICMPv6EchoReply(id=0x5151, seq=4, data=payload(21, 4))))

# Echo requests to the device's own address, answered in place: only the
# addresses, the type and the checksums change.
builders.append(('local4_request', IP(src='10.233.0.2', dst='198.18.0.1', id=0x3344, flags='DF', ttl=61, tos=0x10)
                 / ICMP(type=8, id=0x0101, seq=9) / Raw(payload(31))))
builders.append(('local4_reply', IP(src='198.18.0.1', dst='10.233.0.2', id=0x3344, flags='DF', ttl=61, tos=0x10)
                 / ICMP(type=0, id=0x0101, seq=9) / Raw(payload(31))))
builders.append(('local6_request', IPv6(src='fdfe:dcba:9876::5', dst='fdfe:dcba:9876::1', hlim=55)
                 / ICMPv6EchoRequest(id=0x0202, seq=10, data=payload(40))))
builders.append(('local6_reply', IPv6(src='fdfe:dcba:9876::1', dst='fdfe:dcba:9876::5', hlim=55)
                 / ICMPv6EchoReply(id=0x0202, seq=10, data=payload(40))))

with open(f'{out}/builders.txt', 'w') as f:
    for name, pkt in builders:
        f.write(f'{name} {raw(pkt).hex()}\n')
