"""A scripted HTTP server on loopback for the tool tests: each path answers
with the raw bytes a test gives it (a function of the request head may build
them), so that a test can send what nginx never would. Every request head is
recorded. One thread per connection; every connection is closed after its
answer."""

import socket
import threading


class ScriptedHttp:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.routes = {}
        self.heads = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def route(self, path, answer):
        """answer: bytes, or a function of the request head (bytes) that
        returns bytes, or one that takes (head, connection) and writes
        itself (marked by its attribute 'raw')."""
        with self.lock:
            self.routes[path] = answer

    def requests(self, path=None):
        with self.lock:
            return [h for h in self.heads if path is None or h.split(b" ")[1] == path.encode()]

    def close(self):
        self.sock.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(30)
        try:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            head = head.split(b"\r\n\r\n")[0]
            path = head.split(b" ")[1].decode() if b" " in head else ""
            with self.lock:
                self.heads.append(head)
                answer = self.routes.get(path.split("?")[0])
            if answer is None:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            elif getattr(answer, "raw", False):
                answer(head, conn)
            else:
                conn.sendall(answer(head) if callable(answer) else answer)
        except OSError:
            pass
        finally:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
