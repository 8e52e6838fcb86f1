"""Resident memory of a proxy with 0, 100 and 1,000 client sessions, idle
(connected, nothing sent) and active (one request answered, the connection
kept alive)."""
import socket
import time

from servers import SMALL_FILE, rss_kib

COUNTS = [0, 100, 1000]


def read_response(sock, deadline):
    """Reads one HTTP response with a Content-Length or chunked body."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        if time.monotonic() > deadline:
            raise TimeoutError
        data = sock.recv(65536)
        if not data:
            raise EOFError
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None:  # chunked (or close-delimited): read until the last chunk
        while not rest.endswith(b"0\r\n\r\n"):
            data = sock.recv(65536)
            if not data:
                break
            rest += data
        return head
    while len(rest) < length:
        data = sock.recv(65536)
        if not data:
            raise EOFError
        rest += data
    return head


def open_sessions(port, n, active, origin_port):
    socks = []
    request = (f"GET http://127.0.0.1:{origin_port}/{SMALL_FILE} HTTP/1.1\r\n"
               f"Host: 127.0.0.1:{origin_port}\r\nConnection: keep-alive\r\n\r\n").encode()
    for _ in range(n):
        socks.append(socket.create_connection(("127.0.0.1", port), timeout=30))
    if active:
        # All requests first, then all answers: the sessions are served side by side.
        for s in socks:
            s.sendall(request)
        deadline = time.monotonic() + 120
        for s in socks:
            read_response(s, deadline)
    return socks


def measure(systems, origin_port, log, settle=1.0):
    """systems: (name, port, pid). Returns one row per system, kind and count."""
    rows = []
    for name, port, pid in systems:
        for active in (False, True):
            for n in COUNTS:
                socks = []
                try:
                    socks = open_sessions(port, n, active, origin_port)
                    time.sleep(settle)
                    rss = rss_kib(pid)
                    rows.append({"system": name, "active": active, "sessions": n, "rss_kib": rss})
                    log(f"memory {name:10s} {'active' if active else 'idle':6s} {n:5d}: {rss} KiB")
                except (OSError, TimeoutError, EOFError) as e:
                    rows.append({"system": name, "active": active, "sessions": n, "failed": str(e)[:200]})
                    log(f"memory {name} {n}: failed: {e}")
                finally:
                    for s in socks:
                        s.close()
                time.sleep(settle)
    return rows
