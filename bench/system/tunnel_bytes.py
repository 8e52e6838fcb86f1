"""Tunnel bytes of the request-head corpus replayed through the running
proxy: a counting relay sits between qfproxy and the tunnel server, and
each recorded session is sent as one browser session (one connection,
opened again when the proxy closes it) to a fresh qfproxy, so that every
session starts with fresh codec models, as it would on its own tunnel."""
import socket
import threading
import time

from memory import read_response


class CountingRelay:
    """Relays every connection on a loopback port to a target port and
    counts the bytes of each direction."""

    def __init__(self, target_port):
        self.target = target_port
        self.up = 0      # client (qfproxy) to server
        self.down = 0
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.socks = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping:
            try:
                a, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                b = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                a.close()
                continue
            self.socks += [a, b]
            threading.Thread(target=self._pump, args=(a, b, "up"), daemon=True).start()
            threading.Thread(target=self._pump, args=(b, a, "down"), daemon=True).start()

    def _pump(self, src, dst, direction):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with self.lock:
                    setattr(self, direction, getattr(self, direction) + len(data))
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def counts(self):
        with self.lock:
            return self.up, self.down

    def close(self):
        self.stopping = True
        self.listener.close()
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass


def settle(relay, quiet=0.05, limit=2.0):
    """Waits until the counts stop moving for a moment; returns them."""
    last = relay.counts()
    end = time.monotonic() + limit
    while time.monotonic() < end:
        time.sleep(quiet)
        now = relay.counts()
        if now == last:
            return now
        last = now
    return last


def replay(servers, sessions, log, peer="qfpeer", preload=None, per_request_timeout=5.0):
    """sessions: [(name, [head, ...])], sent through a fresh qfproxy each,
    to the tunnel server named peer. Returns per-session request sizes."""
    peer_port = servers.ports[peer]
    out = []
    for name, heads in sessions:
        relay = CountingRelay(peer_port)
        try:
            port = servers.qfproxy(relay.port, name="qfproxy-replay", preload=preload)
            # Wait for the login to pass through the relay.
            end = time.monotonic() + 10
            while relay.counts()[1] == 0 and time.monotonic() < end:
                time.sleep(0.02)
            base = settle(relay)
            sizes, statuses, conns = [], {}, 0
            sock = None
            for h in heads:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=per_request_timeout)
                    conns += 1
                before = relay.counts()[0]
                try:
                    sock.sendall(h)
                    head = read_response(sock, time.monotonic() + per_request_timeout)
                    status = head.split(b" ", 2)[1].decode(errors="replace")
                    if b"connection: close" in head.lower() or head.startswith(b"HTTP/1.0"):
                        sock.close()
                        sock = None
                except (OSError, EOFError, TimeoutError, IndexError):
                    status = "no answer"
                    sock.close()
                    sock = None
                statuses[status] = statuses.get(status, 0) + 1
                sizes.append(relay.counts()[0] - before)
            if sock is not None:
                sock.close()
            total_up, total_down = settle(relay)
            out.append({"name": name, "requests": len(heads), "sizes": sizes, "statuses": statuses,
                        "connections": conns, "up": total_up - base[0], "down": total_down - base[1],
                        "login_up": base[0]})
            log("replay %-32s %4d requests: %6.1f tunnel bytes/request up, statuses %s" % (
                name, len(heads), (total_up - base[0]) / max(len(heads), 1), statuses))
        finally:
            servers.stop("qfproxy-replay")
            relay.close()
    return out
