"""Origin of the bulk uploads: an HTTP/1.1 server on 127.0.0.1 that reads each
request body (Content-Length or chunked) to its end, discards it and answers
"200 OK" with the number of body bytes it read. One thread per connection.

    upload_sink.py PORT
"""
import socket
import sys
import threading

CHUNK = 1 << 20


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def fill(self):
        data = self.sock.recv(CHUNK)
        if not data:
            raise EOFError
        self.buf += data

    def line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                out = bytes(self.buf[:i])
                del self.buf[:i + 2]
                return out
            if len(self.buf) > 65536:
                raise ValueError("line too long")
            self.fill()

    def skip(self, n):
        """Reads and drops n bytes."""
        take = min(n, len(self.buf))
        del self.buf[:take]
        n -= take
        scratch = bytearray(CHUNK)
        view = memoryview(scratch)
        while n > 0:
            got = self.sock.recv_into(view, min(n, CHUNK))
            if got == 0:
                raise EOFError
            n -= got


def serve(sock):
    c = Conn(sock)
    try:
        while True:
            request = c.line()
            if not request:
                continue
            length, chunked = 0, False
            while True:
                h = c.line()
                if not h:
                    break
                name, _, value = h.partition(b":")
                name = name.strip().lower()
                if name == b"content-length":
                    length = int(value.strip())
                elif name == b"transfer-encoding" and b"chunked" in value.lower():
                    chunked = True
            total = 0
            if chunked:
                while True:
                    size = int(c.line().split(b";")[0].strip(), 16)
                    if size == 0:
                        while c.line():
                            pass
                        break
                    c.skip(size)
                    total += size
                    c.line()
            else:
                c.skip(length)
                total = length
            body = b"%d\n" % total
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(body), body))
    except (EOFError, OSError, ValueError):
        pass
    finally:
        sock.close()


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(128)
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve, args=(sock,), daemon=True).start()


if __name__ == "__main__":
    main()
