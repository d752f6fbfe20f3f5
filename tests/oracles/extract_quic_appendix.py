#!/usr/bin/env python3
"""Writes ../data/quic/rfc9001-appendix-a.txt and rfc9369-appendix-a.txt:
the sample packets of RFC 9001 appendix A and RFC 9369 appendix A (client
and server Initial, the ChaCha20-Poly1305 short header packet) as
"Name = hex" records. Run by hand with the RFC texts of ../shared/vectors/rfc
as arguments (rfc9001.txt rfc9369.txt); the tests read the output."""
import re
import sys
from pathlib import Path

HEX_LINE = re.compile(r"^   ([0-9a-f]{2,64})( [0-9a-f]{2,32})?$")


def body(lines):
    # Page furniture (footer, form feed, header) sits between hex lines.
    return [l for l in lines if not re.match(r"^(Thomson|Duke|RFC 9\d\d\d |\f)", l) and l.strip()]


def hex_after(lines, marker, start=0):
    """The hex block after the first line at or past `start` containing `marker`."""
    i = next(n for n in range(start, len(lines)) if marker in lines[n])
    out = ""
    for line in lines[i + 1:]:
        m = HEX_LINE.match(line)
        if not m:
            if out:
                break
            continue
        out += line.replace(" ", "")
    return out, i


def value_after(lines, marker, start=0):
    i = next(n for n in range(start, len(lines)) if marker in lines[n])
    return lines[i].split("=")[-1].strip(), i


def extract(path):
    lines = body(Path(path).read_text().splitlines())
    a = next(n for n, l in enumerate(lines) if l.startswith("Appendix A."))
    rec = {}
    c = next(n for n in range(a, len(lines)) if lines[n].startswith("A.2."))
    rec["ClientFrames"], _ = hex_after(lines, "frames to make a 1162-byte payload", c)
    rec["ClientHeader"], _ = hex_after(lines, "packet number of 2:", c)
    rec["ClientPacket"], _ = hex_after(lines, "The resulting protected packet is:", c)
    s = next(n for n in range(c, len(lines)) if lines[n].startswith("A.3."))
    rec["ServerFrames"], _ = hex_after(lines, "no PADDING frames:", s)
    rec["ServerHeader"], _ = hex_after(lines, "packet number of 1:", s)
    rec["ServerPacket"], _ = hex_after(lines, "The final protected packet is then:", s)
    h = next(n for n in range(s, len(lines)) if lines[n].startswith("A.5."))
    i = next(n for n in range(h, len(lines)) if lines[n].strip() == "secret")
    rec["ChaChaSecret"] = lines[i + 1].strip().lstrip("= ") + lines[i + 2].strip()
    ku, i = value_after(lines, "ku  = ", h)
    rec["ChaChaNextSecret"] = lines[i + 1].strip().lstrip("= ").strip() + lines[i + 2].strip()
    rec["ChaChaPacketNumber"] = "%x" % 654360564
    rec["ChaChaHeader"], _ = value_after(lines, "unprotected header =", h)
    rec["ChaChaPlaintext"], _ = value_after(lines, "payload plaintext  =", h)
    rec["ChaChaPacket"], _ = value_after(lines, "packet = ", h)
    return rec


for path, out in zip(sys.argv[1:], ["rfc9001-appendix-a.txt", "rfc9369-appendix-a.txt"]):
    rec = extract(path)
    text = "# RFC %s appendix A, extracted by tests/oracles/extract_quic_appendix.py.\n" % out[3:7]
    text += "".join("%s = %s\n" % kv for kv in rec.items())
    (Path(__file__).parent / "../data/quic" / out).write_text(text)
