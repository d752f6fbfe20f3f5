# The listening half the python3-h2 test peers share: a loopback port of
# the system's choosing, written to PORT_FILE once it accepts (through a
# rename, so that a reader never sees half of it), and a thread per
# connection.
import os
import socket
import threading


def serve_forever(port_file, handle):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=handle, args=(sock,), daemon=True).start()
