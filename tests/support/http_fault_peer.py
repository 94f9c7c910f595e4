#!/usr/bin/python3
"""A scripted HTTP/1.1 peer for the HTTP client's tests.

Listens on 127.0.0.1, port 0, prints "PORT <n>" on its first line of output
and serves until its standard input closes. Every request it receives (head
and body) is written to RECORD_DIR/req-<n> in arrival order.

Paths:
  /data/<size>[?opts]   <size> bytes of a pattern (byte i is (i * 7 + 3) % 251),
                        honouring "Range: bytes=S-" with a 206. Options:
                          cut=N     the first connection to this path sends only
                                    the head and N body bytes, then closes
                          rst=1     ... and resets the connection instead
                          stall=1   ... and stalls instead (stays silent)
                          chunked=1 the body in chunks of 1000 bytes
                          drip=MS   the body in 20 pieces, MS ms apart
                          extra=N   N bytes more than announced follow the body
                          close=1   "Connection: close" and close after it
                          once=1    answer one request, then close (without
                                    saying so)
                          ignorerange=1 answer a Range with the whole body (200)
                          trailer=1 with chunked=1: an unannounced trailer field
                          late=MS   MS ms after the answer, 4 bytes follow
                          stale=1   read the next request on the connection and
                                    close without answering it
                        Every answer carries the strong ETag "v1" unless:
                          noetag=1  no ETag
                          change=1  requests after the first to this path get
                                    version 2: ETag "v2", byte i is pattern
                                    byte i + 1, and a 206 whatever If-Range says
                          ifrange=1 with change=1: an If-Range that names
                                    another version gets the whole body (200)
                          gzip=1    the body gzip-coded under chunked framing
                                    ("Transfer-Encoding: gzip, chunked");
                                    gzip=2 the same on two header lines
                          te=X      the body chunked, Transfer-Encoding: X
  /raw/<name>           one of the canned answers in RAW below, then close
  /keep/<name>          the same, and the connection serves on
  POST anything         recorded; answered with 200 and the body "ok <length>"
"""
import os
import socket
import sys
import threading
import time
import urllib.parse
import zlib

RECORD_DIR = sys.argv[1] if len(sys.argv) > 1 else None
counter_lock = threading.Lock()
counter = [0]
first_seen = set()


def pattern(start, end):
    return bytes(((i * 7 + 3) % 251) for i in range(start, end))


BIG_HEAD = b"HTTP/1.1 200 OK\r\n" + b"".join(
    b"X-Fill-%d: %s\r\n" % (i, b"f" * 90) for i in range(120)) + b"Content-Length: 2\r\n\r\nok"

RAW = {
    "no-http": b"HTXP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "short-code": b"HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok",
    "four-digit": b"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok",
    "http2": b"HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "no-reason": b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok",
    "lower-case": b"http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "dup-length": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nokk",
    "same-length": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
    "bad-length": b"HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok",
    "signed-length": b"HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok",
    "length-and-chunked": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
    "continue": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "no-content": b"HTTP/1.1 204 No Content\r\n\r\n",
    "not-modified": b"HTTP/1.1 304 Not Modified\r\n\r\n",
    "big-head": BIG_HEAD,
    "huge-cut": b"HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\n" + b"h" * 1000,
    "past-end": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
    "wrong-start": b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/20\r\n"
                   b"Content-Length: 10\r\n\r\n0123456789",
    "star-total": b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/*\r\n"
                  b"Content-Length: 10\r\n\r\n0123456789",
    "location-cr": b"HTTP/1.1 302 Found\r\nLocation: /data/10\rX: y\r\nContent-Length: 0\r\n\r\n",
    "location-https": b"HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1/\r\n"
                      b"Content-Length: 0\r\n\r\n",
    "until-close": b"HTTP/1.1 200 OK\r\n\r\nbody until close",
    "five-gib": b"HTTP/1.1 200 OK\r\nETag: \"fg\"\r\nContent-Length: 5368709120\r\n\r\n" +
                b"g" * 1000,
    "cookie": b"HTTP/1.1 200 OK\r\nSet-Cookie: sid=s3cr3tcookie; Path=/\r\nContent-Length: 2\r\n\r\nok",
    "not-found": b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
    "forbidden": b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
    "unavailable": b"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n",
    "unauthorized": b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
    "part-unasked": b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\n"
                    b"Content-Length: 100\r\n\r\n" + b"p" * 100,
    "range-unasked": b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */0\r\n"
                     b"Content-Length: 0\r\n\r\n",
    "processing-flood": b"HTTP/1.1 102 Processing\r\n\r\n" * 20 +
                        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "processing-few": b"HTTP/1.1 102 Processing\r\n\r\n" * 3 +
                      b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "long-extension": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" +
                      b"x" * 5000 + b"\r\nok\r\n0\r\n\r\n",
    "permanent": b"HTTP/1.1 308 Permanent Redirect\r\nLocation: /data/10\r\n"
                 b"Content-Length: 0\r\n\r\n",
    "bare-lf": b"HTTP/1.1 200 OK\nContent-Length: 2\nX-A: b\n\nok",
    "location-blank": b"HTTP/1.1 302 Found\r\nLocation: /data/10?y=c d#frag\r\n"
                      b"Content-Length: 0\r\n\r\n",
    "gzip-unchunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" +
                      zlib.compress(b"coded", 9),
    "no-content-length": b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
    "not-modified-length": b"HTTP/1.1 304 Not Modified\r\nContent-Length: 1000\r\n"
                           b"ETag: \"v1\"\r\n\r\n",
    "range-mismatch": b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */5\r\n"
                      b"Content-Length: 0\r\n\r\n",
    "disposition": b"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"report.pdf\"; "
                   b"filename*=UTF-8''r%C3%A9port.pdf\r\nContent-Length: 2\r\n\r\nok",
    "disposition-escape": b"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; "
                          b"filename=\"../../.bashrc\"\r\nContent-Length: 2\r\n\r\nok",
}


def record(head, body):
    if not RECORD_DIR:
        return
    with counter_lock:
        n = counter[0]
        counter[0] += 1
    with open(os.path.join(RECORD_DIR, "req-%d" % n), "wb") as f:
        f.write(head + body)


def read_request(conn, buf):
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, None, buf
        buf += data
    end = buf.index(b"\r\n\r\n") + 4
    head, buf = buf[:end], buf[end:]
    length = 0
    for line in head.split(b"\r\n")[1:]:
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(buf) < length:
        data = conn.recv(65536)
        if not data:
            break
        buf += data
    body, buf = buf[:length], buf[length:]
    return head, body, buf


def header(head, name):
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == name:
            return v.strip().decode("latin-1")
    return None


def chunked(data, size=1000):
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out


def gzip_coded(data):
    z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return z.compress(data) + z.flush()


def serve_data(conn, head, path, query):
    size = int(path.split("/")[2])
    opts = {k: v[0] for k, v in urllib.parse.parse_qs(query).items()}
    key = path + "?" + query
    with counter_lock:
        first = key not in first_seen
        first_seen.add(key)
    version = 2 if "change" in opts and not first else 1
    etag = '"v%d"' % version
    rng = header(head, b"range")
    start = 0
    if rng and rng.startswith("bytes=") and "ignorerange" not in opts:
        start = int(rng[6:].split("-")[0])
    if_range = header(head, b"if-range")
    if start and "ifrange" in opts and if_range is not None and if_range != etag:
        start = 0
    body = pattern(start + version - 1, size + version - 1)
    lines = []
    if start:
        lines.append(b"HTTP/1.1 206 Partial Content")
        lines.append(b"Content-Range: bytes %d-%d/%d" % (start, size - 1, size))
    else:
        lines.append(b"HTTP/1.1 200 OK")
    if "noetag" not in opts:
        lines.append(b"ETag: " + etag.encode())
    coded = "gzip" in opts or "te" in opts
    if "gzip" in opts:
        body = gzip_coded(body)
        lines += [b"Transfer-Encoding: gzip", b"Transfer-Encoding: chunked"] \
            if opts["gzip"] == "2" else [b"Transfer-Encoding: gzip, chunked"]
    elif "te" in opts:
        lines.append(b"Transfer-Encoding: " + opts["te"].encode())
    elif "chunked" in opts:
        lines.append(b"Transfer-Encoding: chunked")
    else:
        lines.append(b"Content-Length: %d" % len(body))
    if "close" in opts:
        lines.append(b"Connection: close")
    wire = b"\r\n".join(lines) + b"\r\n\r\n"
    payload = chunked(body) + (b"0\r\nX-Late: 1\r\n\r\n" if "trailer" in opts else b"0\r\n\r\n") \
        if "chunked" in opts or coded else body
    if "extra" in opts:
        payload += b"E" * int(opts["extra"])
    if "cut" in opts and first:
        conn.sendall(wire + payload[:int(opts["cut"])])
        if "stall" in opts:
            time.sleep(30)
        elif "rst" in opts:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        return False
    if "drip" in opts:
        conn.sendall(wire)
        step = max(1, (len(payload) + 19) // 20)
        for i in range(0, len(payload), step):
            time.sleep(int(opts["drip"]) / 1000.0)
            conn.sendall(payload[i:i + step])
    else:
        conn.sendall(wire + payload)
    if "late" in opts:
        time.sleep(int(opts["late"]) / 1000.0)
        conn.sendall(b"LATE")
    return "close" not in opts and "once" not in opts


def handle(conn):
    buf = b""
    answered = 0
    try:
        while True:
            head, body, buf = read_request(conn, buf)
            if head is None:
                return
            record(head, body)
            if answered and b"stale=1" in head.split(b"\r\n")[0]:
                return
            answered += 1
            method, target = head.split(b" ")[0:2]
            target = target.decode("latin-1")
            path, _, query = target.partition("?")
            if method == b"POST":
                answer = b"ok %d" % len(body)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(answer), answer))
                continue
            if path.startswith("/raw/"):
                conn.sendall(RAW[path[5:]])
                return
            if path.startswith("/keep/"):
                conn.sendall(RAW[path[6:]])
                continue
            if path.startswith("/data/"):
                if not serve_data(conn, head, path, query):
                    return
                continue
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    except (OSError, KeyError, ValueError):
        pass
    finally:
        conn.close()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    print("PORT %d" % srv.getsockname()[1], flush=True)

    def accept_loop():
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
