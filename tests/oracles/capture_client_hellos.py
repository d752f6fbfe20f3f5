#!/usr/bin/python3
# Usage: capture_client_hellos.py <output folder>
# Records the first flight of real TLS clients (openssl s_client, gnutls-cli
# from gnutls-bin, curl) against a listener on 127.0.0.1 that answers
# nothing: each file holds the TLS records that carry the client's
# ClientHello, exactly as received, and is named client_hello_<client>.bin.
# The listener closes once the whole ClientHello is in, so every client
# gives up on its own.
import os
import socket
import subprocess
import sys
import threading

out = sys.argv[1]
NAME = 'example.com'


def read_exact(conn, n):
    data = b''
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise EOFError('client closed after %d of %d bytes' % (len(data), n))
        data += part
    return data


def first_flight(conn):
    """The records up to the end of the first handshake message."""
    records = b''
    handshake = b''
    while len(handshake) < 4 or len(handshake) < 4 + int.from_bytes(handshake[1:4], 'big'):
        header = read_exact(conn, 5)
        if header[0] != 22:
            raise ValueError('not a handshake record: %s' % header.hex())
        body = read_exact(conn, int.from_bytes(header[3:5], 'big'))
        records += header + body
        handshake += body
    return records


def capture(name, command):
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    result = {}

    def serve():
        conn, _ = listener.accept()
        with conn:
            result['hello'] = first_flight(conn)

    server = threading.Thread(target=serve)
    server.start()
    args = [a.replace('PORT', str(port)) for a in command]
    subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=30)
    server.join(timeout=30)
    listener.close()
    with open(os.path.join(out, 'client_hello_%s.bin' % name), 'wb') as f:
        f.write(result['hello'])
    print(name, len(result['hello']), 'bytes')


capture('openssl', ['openssl', 's_client', '-connect', '127.0.0.1:PORT', '-servername', NAME,
                    '-alpn', 'h2,http/1.1'])
capture('openssl_tls13', ['openssl', 's_client', '-connect', '127.0.0.1:PORT', '-servername', NAME, '-tls1_3',
                          '-groups', 'X25519:P-256:P-384'])
capture('gnutls', ['gnutls-cli', '--port=PORT', '--sni-hostname=' + NAME, '--insecure', '--alpn=h2',
                   '127.0.0.1'])
capture('curl', ['curl', '-sk', '--resolve', NAME + ':PORT:127.0.0.1', 'https://' + NAME + ':PORT/'])
