#!/usr/bin/python3
"""A scripted HTTP/2 server over TLS for the HTTP client's tests.

Arguments: certificate file, key file, then options:
  --max-streams N     SETTINGS_MAX_CONCURRENT_STREAMS (default 100)
  --initial-window N  SETTINGS_INITIAL_WINDOW_SIZE, what the client may send
                      on a stream before the server opens it (default 65535)
  --push              holds back its SETTINGS acknowledgements until it has
                      pushed, so that a push reaches a client whose "no push"
                      setting is not yet acknowledged
Listens on 127.0.0.1, port 0, offers only "h2" by ALPN, prints "PORT <n>" on
its first line of output and serves until its standard input closes. Every
answer carries "x-connection: <n>", the serial of its connection.

Paths:
  /data/<size>   <size> bytes of a pattern (byte i is (i * 7 + 3) % 251)
  /slow/<size>   the same after 300 ms
  /drip/<size>   the head and 1000 bytes at once, the rest 300 ms later
                 while the connection serves on
  /pause/<size>  the head and 1 MiB at once, the rest 3 s later while the
                 connection serves on
  /rst           a 200 head, some body, then RST_STREAM (INTERNAL_ERROR)
  /goaway        the first time: GOAWAY naming no stream as processed, then
                 close; afterwards as /data/1000
  /echo          the request body back, once it has all come; the stream's
                 window opens only 300 ms after the request head
  /trailer       /data/1000 and a trailer of two fields
  /big-trailer   /data/1000 and a trailer of 3000 bytes
  /continuation  /data/1000 with a head of 40 fields of 60 bytes whose block
                 goes as a HEADERS frame and three CONTINUATION frames
  /big-head      /data/1000 with a head of 40 fields of 1000 bytes
  /push          promises /data/10 (PUSH_PROMISE and the pushed stream's
                 head), then answers as /data/1000
  /refused       the number of pushed streams clients reset so far
  /resets        the number of other streams clients reset so far
"""
import collections
import os
import socket
import ssl
import struct
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings

OPTIONS = {"max_streams": 100, "initial_window": 65535, "push": False}
goaways = 0
refused = 0
resets = 0
serials = 0
lock = threading.Lock()

HEADERS, SETTINGS, CONTINUATION = 0x1, 0x4, 0x9
END_HEADERS, ACK = 0x4, 0x1


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def frames(data):
    """The frames of data (whole frames, as data_to_send gives them)."""
    at = 0
    while at + 9 <= len(data):
        length = struct.unpack(">I", b"\0" + data[at:at + 3])[0]
        yield data[at + 3], data[at + 4], data[at + 5:at + 9], data[at + 9:at + 9 + length]
        at += 9 + length


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + stream + payload


def split_headers(data, parts):
    """data with each HEADERS block cut into a HEADERS frame and parts - 1
    CONTINUATION frames."""
    out = b""
    for kind, flags, stream, payload in frames(data):
        piece = (len(payload) + parts - 1) // parts
        if kind != HEADERS or not flags & END_HEADERS or len(payload) <= piece:
            out += frame(kind, flags, stream, payload)
            continue
        out += frame(HEADERS, flags & ~END_HEADERS, stream, payload[:piece])
        for at in range(piece, len(payload), piece):
            last = at + piece >= len(payload)
            out += frame(CONTINUATION, END_HEADERS if last else 0, stream, payload[at:at + piece])
    return out


class Connection:
    def __init__(self, tls):
        global serials
        with lock:
            serials += 1
            self.serial = serials
        self.tls = tls
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.conn.local_settings = h2.settings.Settings(client=False, initial_values={
            h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: OPTIONS["max_streams"],
            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: OPTIONS["initial_window"],
        })
        self.held_acks = [] if OPTIONS["push"] else None
        self.bodies = {}  # of the /echo streams, as it comes
        self.pushed = set()
        self.drips = []  # (when, stream, the rest of its body)

    def send(self, data=None):
        data = self.conn.data_to_send() if data is None else data
        if self.held_acks is not None:
            kept = b""
            for kind, flags, stream, payload in frames(data):
                if kind == SETTINGS and flags & ACK:
                    self.held_acks.append(frame(kind, flags, stream, payload))
                else:
                    kept += frame(kind, flags, stream, payload)
            data = kept
        if data:
            self.sendall(data)

    def sendall(self, data):
        # Reads wait briefly (for the drips); writes wait as long as it takes.
        self.tls.settimeout(None)
        self.tls.sendall(data)
        self.tls.settimeout(0.02)

    def head(self, stream, length, extra=()):
        fields = [(":status", "200"), ("content-length", str(length)),
                  ("x-connection", str(self.serial))]
        self.conn.send_headers(stream, fields + list(extra))

    def body(self, stream, body, end=True):
        # Frames no larger than the client allows (its windows are large).
        step = self.conn.max_outbound_frame_size
        for at in range(0, len(body), step):
            self.conn.send_data(stream, body[at:at + step],
                                end_stream=end and at + step >= len(body))

    def answer(self, stream, body, extra=()):
        self.head(stream, len(body), extra)
        self.body(stream, body)

    def push(self, stream):
        # The client said "no push"; this server pushes before it
        # acknowledges that.
        self.conn.remote_settings._settings[h2.settings.SettingCodes.ENABLE_PUSH] = \
            collections.deque([1])
        promised = self.conn.get_next_available_stream_id()
        self.pushed.add(promised)
        self.conn.push_stream(stream, promised, [
            (":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
            (":path", "/data/10")])
        # Its head only: the stream stays open for the client's refusal.
        self.head(promised, 10)
        self.send()
        for ack in self.held_acks:
            self.sendall(ack)
        self.held_acks = None

    def run_drips(self):
        now = time.monotonic()
        for drip in [d for d in self.drips if d[0] <= now]:
            self.drips.remove(drip)
            try:
                self.body(drip[1], drip[2])
            except h2.exceptions.StreamClosedError:
                pass  # the client reset the stream

    def request(self, stream, path):
        """Answers a request; False when the connection is to end."""
        global goaways
        if path == "/rst":
            self.head(stream, 5000)
            self.body(stream, pattern(1000), False)
            self.conn.reset_stream(stream, error_code=2)
        elif path == "/goaway":
            with lock:
                first = goaways == 0
                goaways += 1
            if first:
                self.conn.close_connection(error_code=0, last_stream_id=0)
                self.send()
                return False
            self.answer(stream, pattern(1000))
        elif path == "/echo":
            return True  # answered at the end of its body
        elif path in ("/trailer", "/big-trailer"):
            self.head(stream, 1000)
            self.body(stream, pattern(1000), False)
            trailer = [("x-checksum", "c0ffee"), ("x-parts", "1")] if path == "/trailer" else \
                [("x-filler-%d" % i, "f" * 100) for i in range(30)]
            self.conn.send_headers(stream, trailer, end_stream=True)
        elif path == "/continuation":
            self.head(stream, 1000, [("x-field-%02d" % i, "v" * 60) for i in range(40)])
            self.send(split_headers(self.conn.data_to_send(), 4))
            self.body(stream, pattern(1000))
        elif path == "/big-head":
            self.answer(stream, pattern(1000), [("x-big-%02d" % i, "b" * 1000) for i in range(40)])
        elif path == "/push":
            self.push(stream)
            self.answer(stream, pattern(1000))
        elif path in ("/refused", "/resets"):
            with lock:
                self.answer(stream, str(refused if path == "/refused" else resets).encode())
        elif path.startswith("/drip/") or path.startswith("/pause/"):
            drip = path.startswith("/drip/")
            body = pattern(int(path.split("/")[2]))
            first = 1000 if drip else 1 << 20
            self.head(stream, len(body))
            self.body(stream, body[:first], False)
            self.drips.append((time.monotonic() + (0.3 if drip else 3), stream, body[first:]))
        elif path.startswith("/slow/"):
            time.sleep(0.3)
            self.answer(stream, pattern(int(path[6:])))
        elif path.startswith("/data/"):
            self.answer(stream, pattern(int(path[6:])))
        else:
            self.conn.send_headers(stream, [(":status", "404"), ("content-length", "0")],
                                   end_stream=True)
        return True

    def event(self, event):
        """Takes one event; False when the connection is to end."""
        global refused, resets
        if isinstance(event, h2.events.RequestReceived):
            path = dict(event.headers)[b":path"].decode()
            if path == "/echo":
                # The window opens late: the client waits, then sends.
                self.bodies[event.stream_id] = b""
                time.sleep(0.3)
                self.conn.increment_flow_control_window(1 << 20, event.stream_id)
                self.conn.increment_flow_control_window(1 << 20)
            return self.request(event.stream_id, path)
        if isinstance(event, h2.events.DataReceived):
            if event.stream_id in self.bodies:
                self.bodies[event.stream_id] += event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded) and event.stream_id in self.bodies:
            self.answer(event.stream_id, self.bodies.pop(event.stream_id))
        elif isinstance(event, h2.events.StreamReset):
            with lock:
                if event.stream_id in self.pushed:
                    refused += 1
                else:
                    resets += 1
        return True

    def serve(self):
        self.conn.initiate_connection()
        self.send()
        try:
            while True:
                try:
                    data = self.tls.recv(65536)
                except socket.timeout:
                    data = None  # time for the drips
                if data == b"":
                    return
                for event in self.conn.receive_data(data or b""):
                    if not self.event(event):
                        return
                self.run_drips()
                self.send()
        except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
            pass
        finally:
            self.tls.close()


def main():
    args = sys.argv[3:]
    while args:
        name = args.pop(0)
        if name == "--max-streams":
            OPTIONS["max_streams"] = int(args.pop(0))
        elif name == "--initial-window":
            OPTIONS["initial_window"] = int(args.pop(0))
        elif name == "--push":
            OPTIONS["push"] = True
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
        threading.Thread(target=Connection(tls).serve, daemon=True).start()


main()
