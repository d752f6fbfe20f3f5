#!/usr/bin/env python3
"""Cuts the signature verification vectors the verifier tests read.

Wycheproof (from ../shared/vectors/wycheproof, C2SP/wycheproof) for ECDSA
P-256/SHA-256, P-384/SHA-384, Ed25519, RSA-PSS 2048/SHA-256 and RSA PKCS#1
v1.5 2048/SHA-256, an even spread of at most 100 cases but the
"acceptable" ones; NIST CAVP's ECDSA
SigVer responses (python3-cryptography-vectors) for the P-256, P-384 and
P-521 groups with SHA-256, SHA-384 and SHA-512.

Each record: Key (the SubjectPublicKeyInfo's key bits), Msg, Sig (DER for
ECDSA), Valid (1 or 0); one file per verification algorithm.

  tests/oracles/make_signature_vectors.py WYCHEPROOF_DIR VECTORS_DIR OUT_DIR
"""
import json
import os
import sys


def der_int(value):
    body = value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big")
    return bytes([0x02, len(body)]) + body


def der_seq(body):
    if len(body) < 0x80:
        return bytes([0x30, len(body)]) + body
    return bytes([0x30, 0x81, len(body)]) + body


def key_bits(spki_hex):
    """The BIT STRING contents after the unused-bits byte, read from the end."""
    der = bytes.fromhex(spki_hex)
    # The key is the last element: walk the outer SEQUENCE's two children.
    def read(at):
        tag, first = der[at], der[at + 1]
        at += 2
        if first < 0x80:
            return tag, at, first
        width = first & 0x7F
        return tag, at + width, int.from_bytes(der[at:at + width], "big")
    _, at, _ = read(0)
    _, body, length = read(at)
    at = body + length
    tag, body, length = read(at)
    assert tag == 0x03 and der[body] == 0
    return der[body + 1:body + length].hex()


def write(out_dir, name, source, records):
    with open(os.path.join(out_dir, name + ".txt"), "w") as f:
        f.write(f"# {source}\n# Made by tests/oracles/make_signature_vectors.py.\n\n")
        for key, msg, sig, valid in records:
            f.write(f"Key = {key}\nMsg = {msg}\nSig = {sig}\nValid = {1 if valid else 0}\n\n")


def wycheproof(wycheproof_dir, out_dir):
    files = {
        "ecdsa_p256_sha256": "ecdsa_secp256r1_sha256_test.json",
        "ecdsa_p384_sha384": "ecdsa_secp384r1_sha384_test.json",
        "ed25519": "ed25519_test.json",
        "rsa_pss_sha256": "rsa_pss_2048_sha256_mgf1_32_test.json",
        "rsa_pkcs1_sha256": "rsa_signature_2048_sha256_test.json",
    }
    for name, file in files.items():
        data = json.load(open(os.path.join(wycheproof_dir, file)))
        records = []
        for group in data["testGroups"]:
            key = key_bits(group["publicKeyDer"])
            for test in group["tests"]:
                if test["result"] == "acceptable":
                    continue
                records.append((key, test["msg"], test["sig"], test["result"] == "valid"))
        # An even spread of at most 100 cases keeps the copies small.
        step = max(1, (len(records) + 99) // 100)
        write(out_dir, "wycheproof_" + name, f"Wycheproof {file}, every {step}. case but the acceptable ones",
              records[::step])


def cavp(vectors_dir, out_dir):
    path = os.path.join(vectors_dir, "asymmetric/ECDSA/FIPS_186-3/SigVer.rsp")
    curves = {"P-256": ("p256", 32), "P-384": ("p384", 48), "P-521": ("p521", 66)}
    hashes = {"SHA-256": "sha256", "SHA-384": "sha384", "SHA-512": "sha512"}
    groups = {}
    current = None
    record = {}
    for line in open(path):
        line = line.strip()
        if line.startswith("["):
            curve, sha = line[1:-1].split(",")
            current = None
            if curve in curves and sha in hashes:
                current = (curves[curve], hashes[sha])
                groups.setdefault(current, [])
            continue
        if current is None or "=" not in line:
            continue
        name, value = (part.strip() for part in line.split("=", 1))
        record[name] = value
        if name == "Result":
            (curve, width), sha = current
            point = "04" + record["Qx"].zfill(2 * width) + record["Qy"].zfill(2 * width)
            sig = der_seq(der_int(int(record["R"], 16)) + der_int(int(record["S"], 16))).hex()
            groups[current].append((point.lower(), record["Msg"].lower(), sig, value.startswith("P")))
            record = {}
    for ((curve, _), sha), records in groups.items():
        write(out_dir, f"cavp_ecdsa_{curve}_{sha}", "NIST CAVP ECDSA SigVer.rsp (FIPS 186-3)", records)


if __name__ == "__main__":
    wycheproof(sys.argv[1], sys.argv[3])
    cavp(sys.argv[2], sys.argv[3])
