#!/usr/bin/env python3
"""size-table.py <linker map> <stripped binary>: the bytes each library adds
to the stripped daemon, from the GNU ld map of its link.

Every input section the link kept is charged to where it came from: an
archive (OpenSSL, glibc, libstdc++, ...) or, for the objects link-time
optimisation wrote, the symbol its section is named after (per-function
sections), by the symbol's outermost namespace: vexa::dns is the dns area,
boost::asio is Asio, std:: the standard templates our code instantiates.
What has no symbol of its own in those objects (their unwind tables, merged
strings and constants) is one row. Only sections the stripped file holds
count (no .bss, no symbol tables); the rest of the file (ELF headers, the
alignment between segments) is the last row.
"""
import os
import re
import subprocess
import sys
from collections import defaultdict

# Groups of the top table, by archive file name; anything else is named by
# its own archive.
ARCHIVES = [
    (re.compile(r"^libcrypto\.a$"), "OpenSSL libcrypto"),
    (re.compile(r"^libssl\.a$"), "OpenSSL libssl"),
    (re.compile(r"^lib(c|m|pthread|dl|rt|resolv|util|anl|nss_\w+|c_nonshared)\.a$"), "glibc"),
    (re.compile(r"^crt\w*\.o$"), "glibc"),
    (re.compile(r"^lib(stdc\+\+|supc\+\+|stdc\+\+fs|stdc\+\+exp)\.a$"), "libstdc++"),
    (re.compile(r"^lib(gcc|gcc_eh|atomic)\.a$"), "libgcc, libatomic"),
    (re.compile(r"^libfyaml\.a$"), "libfyaml"),
    (re.compile(r"^libpcre2-\d+\.a$"), "pcre2"),
    (re.compile(r"^libzstd\.a$"), "zstd"),
    (re.compile(r"^libnghttp2\.a$"), "nghttp2"),
    (re.compile(r"^libpsl\.a$"), "libpsl"),
]
LTO_UNNAMED = "our objects, no symbol (unwind tables, strings, constants)"
OURS = "vexa"

# Prefixes of per-function and per-object section names.
SECTION_PREFIXES = re.compile(
    r"^\.(text\.(unlikely|startup|hot|exit)\.|text\.|rodata\.|data\.rel\.ro\.local\.|data\.rel\.ro\.|"
    r"data\.rel\.local\.|data\.rel\.|data\.|sdata\.|srodata\.|tdata\.|gcc_except_table\.)"
)
# Output sections that take no bytes in the file.
NOBITS = {".bss", ".sbss", ".tbss"}


def kind_of(out_section):
    if out_section.startswith(".text") or out_section in (".init", ".fini", ".plt", ".MIPS.stubs"):
        return "code"
    if out_section in (".eh_frame", ".eh_frame_hdr", ".gcc_except_table"):
        return "unwind"
    return "data"


def source_names(mangled):
    """The first two components of a mangled name's scope: ('vexa', 'dns'),
    ('boost', 'asio'), ('std', '') or None for an unmangled name."""
    m = mangled
    if not m.startswith("_Z"):
        return None
    m = m[2:]
    # Special names: vtables, typeinfo and their names, guards, thunks, and
    # entities local to a function (named after the function).
    while True:
        if m[:2] in ("TV", "TI", "TS", "TT", "TC", "GV", "GR", "TH", "TW"):
            m = m[2:]
        elif re.match(r"T[hv]", m):
            m = re.sub(r"^T[hv]n?\d+_(n?\d+_)?", "", m)
        elif m.startswith("Z"):
            m = m[1:]
        else:
            break
    if m.startswith("N"):
        m = re.sub(r"^N[rVKRO]*", "", m)
    if m.startswith("St") or m[:2] in ("Sa", "Sb", "Ss", "Si", "So", "Sd"):
        return ("std", "")
    parts = []
    while len(parts) < 2:
        d = re.match(r"(\d+)", m)
        if not d:
            break
        n = int(d.group(1))
        start = len(d.group(1))
        parts.append(m[start:start + n])
        m = m[start + n:]
    if not parts:
        return None
    return (parts[0], parts[1] if len(parts) > 1 else "")


def lto_owner(section):
    """The row a section of a link-time-optimised object is charged to."""
    name = SECTION_PREFIXES.sub("", section, count=1)
    if name == section:
        return LTO_UNNAMED
    scope = source_names(name.split(".")[0])
    if scope is None:
        return LTO_UNNAMED
    top, second = scope
    if top == "vexa":
        # Names directly in vexa (an anonymous namespace, main's helpers).
        return OURS + ("/" + second if second and not second.startswith("_GLOBAL__N") else "/(top)")
    if top == "boost":
        return "Asio" if second == "asio" else "Boost (system, other)"
    if top == "std":
        return "std templates in our objects"
    if top.startswith("_GLOBAL__N"):
        return OURS + "/(top)"
    return LTO_UNNAMED


def owner_of(origin, section):
    if ".ltrans" in origin or origin.endswith(".lto.o"):
        return lto_owner(section)
    m = re.match(r"^(.*)\((.*)\)$", origin)
    path = m.group(1) if m else origin
    base = path.rsplit("/", 1)[-1]
    for pattern, group in ARCHIVES:
        if pattern.match(base):
            return group
    lib = re.match(r"^libvexa_(\w+)\.a$", base)
    if lib:
        return OURS + "/" + lib.group(1)
    return base


def parse(map_path, kept):
    """(owner, kind) -> bytes, coroutine code bytes per owner, and per output
    section the bytes its inputs had beyond its own size (strings and
    constants merged across objects)."""
    sizes = defaultdict(int)
    coro = defaultdict(int)
    inputs = defaultdict(int)
    outputs = {}
    out_section = None
    pending = None
    awaiting_out = False
    in_map = False
    entry = re.compile(r"^ (\S+)?\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+(\S.*)$")
    addresses = re.compile(r"^\s+0x[0-9a-fA-F]+\s+0x([0-9a-fA-F]+)\s*$")
    with open(map_path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not in_map:
                in_map = line.startswith("Linker script and memory map")
                continue
            if line and not line.startswith(" "):
                # An output section, its addresses on this line or the next.
                fields = line.split()
                out_section = fields[0]
                awaiting_out = len(fields) < 3
                if not awaiting_out:
                    outputs[out_section] = int(fields[2], 16)
                pending = None
                continue
            if awaiting_out:
                awaiting_out = False
                m = addresses.match(line)
                if m:
                    outputs[out_section] = int(m.group(1), 16)
                    continue
            if out_section not in kept:
                continue
            m = entry.match(line)
            if m:
                name = m.group(1) or pending
                pending = None
                if name is None or name.startswith("*"):
                    continue
                size = int(m.group(3), 16)
                if size == 0:
                    continue
                owner = owner_of(m.group(4).strip(), name)
                kind = kind_of(out_section)
                sizes[(owner, kind)] += size
                inputs[out_section] += size
                if kind == "code" and re.search(r"\.(actor|destroy)$", name.split(".", 2)[-1]):
                    coro[owner] += size
                continue
            stripped = line.strip()
            if line.startswith(" ") and not line.startswith("  ") and stripped and " " not in stripped:
                pending = stripped
            else:
                pending = None
    merged = sum(max(0, n - outputs.get(sec, n)) for sec, n in inputs.items())
    return sizes, coro, merged


def file_sections(binary):
    """Names of the sections the stripped file holds bytes of at run time."""
    out = subprocess.run(["mips-linux-gnu-readelf", "-SW", binary], check=True, capture_output=True, text=True)
    names = set()
    for line in out.stdout.splitlines():
        m = re.match(r"^\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+\S+\s+\S+\s+\S+\s+\S+\s+(\S*)", line)
        if m and m.group(2) != "NOBITS" and "A" in m.group(3):
            names.add(m.group(1))
    return names


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: size-table.py <linker map> <stripped binary>")
    map_path, binary = sys.argv[1], sys.argv[2]
    sizes, coro, merged = parse(map_path, file_sections(binary))
    total = os.path.getsize(binary)

    kinds = ("code", "data", "unwind")
    rows = defaultdict(lambda: dict.fromkeys(kinds, 0))
    for (owner, kind), n in sizes.items():
        rows[owner][kind] += n
    ours = {k: v for k, v in rows.items() if k.startswith(OURS + "/")}
    libs = {k: v for k, v in rows.items() if not k.startswith(OURS + "/")}
    ours_total = dict.fromkeys(kinds, 0)
    for r in ours.values():
        for k in kinds:
            ours_total[k] += r[k]
    libs[OURS + " (our code, by area below)"] = ours_total

    def summed(r):
        return sum(r[k] for k in kinds)

    def line(name, r, extra=""):
        t = summed(r)
        cells = " ".join(f"{r[k]:>{w}}" for k, w in zip(kinds, (9, 8, 8)))
        print(f"  {name:<58} {cells} {t:>9} {100.0 * t / total:5.1f}%{extra}")

    def lone(name, n):
        print(f"  {name:<58} {'':>27} {n:>9} {100.0 * n / total:5.1f}%")

    print(f"stripped: {total} bytes ({total / 1048576:.2f} MiB)")
    print(f"  {'library':<58} {'code':>9} {'data':>8} {'unwind':>8} {'total':>9}  share")
    for name, r in sorted(libs.items(), key=lambda kv: -summed(kv[1])):
        line(name, r)
    if merged:
        lone("strings and constants merged across the rows above", -merged)
    accounted = sum(summed(r) for r in libs.values()) - merged
    lone("ELF headers, alignment", total - accounted)

    print(f"  {'our code by area':<58} {'code':>9} {'data':>8} {'unwind':>8} {'total':>9}  share  coroutine code")
    small = dict.fromkeys(kinds, 0)
    small_coro = 0
    small_count = 0
    for name, r in sorted(ours.items(), key=lambda kv: -summed(kv[1])):
        c = coro.get(name, 0)
        if summed(r) < 16384:
            for k in kinds:
                small[k] += r[k]
            small_coro += c
            small_count += 1
            continue
        line(name, r, f" {c:>9}" if c else "")
    if small_count:
        line(f"{OURS}/: {small_count} areas under 16 KiB each", small, f" {small_coro:>9}" if small_coro else "")
    all_coro = sum(v for k, v in coro.items() if k.startswith(OURS + "/"))
    print(f"  coroutine bodies (.actor, .destroy) of our code: {all_coro} bytes")


if __name__ == "__main__":
    main()
