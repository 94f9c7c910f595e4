#!/usr/bin/python3
"""A scripted HTTP/2 server over TLS for the HTTP client's tests.

Arguments: certificate file, key file. Listens on 127.0.0.1, port 0, offers
only "h2" by ALPN, prints "PORT <n>" on its first line of output and serves
until its standard input closes.

Paths:
  /data/<size>   <size> bytes of a pattern (byte i is (i * 7 + 3) % 251)
  /rst           a 200 head, some body, then RST_STREAM (INTERNAL_ERROR)
  /goaway        the first time: GOAWAY naming no stream as processed, then
                 close; afterwards as /data/1000
"""
import os
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events

goaways = 0
lock = threading.Lock()


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def send_body(conn, stream, body, end):
    # Frames no larger than the client allows (its windows are large).
    step = conn.max_outbound_frame_size
    for at in range(0, len(body), step):
        conn.send_data(stream, body[at:at + step], end_stream=end and at + step >= len(body))


def answer(conn, stream, body):
    conn.send_headers(stream, [(":status", "200"), ("content-length", str(len(body)))])
    send_body(conn, stream, body, True)


def serve(tls):
    global goaways
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    tls.sendall(conn.data_to_send())
    try:
        while True:
            data = tls.recv(65536)
            if not data:
                return
            for event in conn.receive_data(data):
                if not isinstance(event, h2.events.RequestReceived):
                    continue
                path = dict(event.headers)[b":path"].decode()
                stream = event.stream_id
                if path == "/rst":
                    conn.send_headers(stream, [(":status", "200"), ("content-length", "5000")])
                    send_body(conn, stream, pattern(1000), False)
                    conn.reset_stream(stream, error_code=2)
                elif path == "/goaway":
                    with lock:
                        first = goaways == 0
                        goaways += 1
                    if first:
                        conn.close_connection(error_code=0, last_stream_id=0)
                        tls.sendall(conn.data_to_send())
                        return
                    answer(conn, stream, pattern(1000))
                elif path.startswith("/data/"):
                    answer(conn, stream, pattern(int(path[6:])))
                else:
                    conn.send_headers(stream, [(":status", "404"), ("content-length", "0")],
                                      end_stream=True)
            out = conn.data_to_send()
            if out:
                tls.sendall(out)
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        pass
    finally:
        tls.close()


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    ctx.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    while True:
        raw, _ = listener.accept()
        try:
            tls = ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        threading.Thread(target=serve, args=(tls,), daemon=True).start()


main()
