#!/usr/bin/env python3
"""Writes ../data/tls/recordings/sessions.vec: TLS 1.3 sessions between
OpenSSL's own s_client and s_server on 127.0.0.1, one per suite, with the
bytes each side sent (as seen by a relay between them) and the client's key
log. Run by hand; the tests read the committed output. The certificate and
key are made for the run and thrown away."""
import os
import socket
import subprocess
import tempfile
import threading
import time

SUITES = ["TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"]
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "data", "tls", "recordings", "sessions.vec")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def pump(src, dst, log):
    while True:
        data = src.recv(65536)
        if not data:
            break
        log.extend(data)
        dst.sendall(data)
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def record(suite, tmp):
    server_port, relay_port = free_port(), free_port()
    server = subprocess.Popen(
        ["openssl", "s_server", "-accept", "127.0.0.1:%d" % server_port, "-tls1_3", "-ciphersuites", suite,
         "-cert", os.path.join(tmp, "cert.pem"), "-key", os.path.join(tmp, "key.pem"), "-naccept", "1"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", relay_port))
    listener.listen(1)
    time.sleep(1)
    keylog = os.path.join(tmp, suite + ".keylog")
    client = subprocess.Popen(
        ["openssl", "s_client", "-connect", "127.0.0.1:%d" % relay_port, "-tls1_3", "-ciphersuites", suite,
         "-keylogfile", keylog, "-ign_eof"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    inbound, _ = listener.accept()
    outbound = socket.create_connection(("127.0.0.1", server_port))
    sent_by_client, sent_by_server = bytearray(), bytearray()
    threads = [threading.Thread(target=pump, args=(inbound, outbound, sent_by_client)),
               threading.Thread(target=pump, args=(outbound, inbound, sent_by_server))]
    for t in threads:
        t.start()
    time.sleep(1)
    client.stdin.write(b"hello from the client\n")
    client.stdin.flush()
    time.sleep(1)
    client.kill()
    client.wait()
    server.kill()
    server.wait()
    for t in threads:
        t.join(timeout=5)
    secrets = {}
    with open(keylog) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, _random, secret = line.split()
            secrets[name] = secret
    return sent_by_client.hex(), sent_by_server.hex(), secrets


def main():
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", os.path.join(tmp, "key.pem"), "-out", os.path.join(tmp, "cert.pem"), "-days", "2",
                        "-subj", "/CN=localhost"], check=True, capture_output=True)
        version = subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.split(" (")[0].strip()
        with open(OUT, "w") as out:
            out.write("# TLS 1.3 sessions of %s's s_client and s_server on 127.0.0.1, made by\n" % version)
            out.write("# tests/oracles/make_tls13_sessions.py: the bytes each side sent, and the\n")
            out.write("# secrets of the client's key log. The client sent one line of data.\n")
            for suite in SUITES:
                client, server, secrets = record(suite, tmp)
                out.write("\n[%s]\n" % suite)
                out.write("Client_Bytes = %s\n" % client)
                out.write("Server_Bytes = %s\n" % server)
                for name in ["CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                             "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET"]:
                    out.write("%s = %s\n" % (name, secrets[name]))


if __name__ == "__main__":
    main()
