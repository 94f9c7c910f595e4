"""quendal get against a real nginx and a real SOCKS5 proxy (microsocks),
both started on loopback by the get_peers helper with a scripted DNS
server: whole and resumed downloads, failures with their messages,
credentials that are never printed, interrupted downloads, the progress
line under a terminal, and names looked up over IPv4 and IPv6."""

import base64
import fcntl
import os
import pty
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_http import ScriptedHttp  # noqa: E402
from tool_run import TOOL, ToolTest, run  # noqa: E402

PEERS = os.environ.get("QUENDAL_GET_PEERS", "")
SOCKS_PASSWORD = "socks-pw-%d-never-shown" % os.getpid()
BIG = os.urandom(3 * 1024 * 1024 + 17)
# Served at 512 KiB/s under /slow/: about two and a half seconds.
PACED = os.urandom(1280 * 1024)
SMALL = b"the end of every redirect chain\n"


class Peers:
    """get_peers and the folder nginx serves."""

    def __init__(self):
        self.root = tempfile.TemporaryDirectory()
        for name, data in (("big.bin", BIG), ("paced.bin", PACED), ("small.txt", SMALL)):
            with open(os.path.join(self.root.name, name), "wb") as f:
                f.write(data)
        os.chmod(self.root.name, 0o755)
        env = dict(os.environ, QUENDAL_TEST_SOCKS_PASSWORD=SOCKS_PASSWORD)
        self.proc = subprocess.Popen([PEERS, self.root.name], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        text = b""
        deadline = time.monotonic() + 60
        while b"ready\n" not in text:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                break
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                break
            text += chunk
        lines = {line.split()[0]: line.split()[1:] for line in text.decode().splitlines() if line}
        if "ready" not in lines:
            self.proc.stdin.close()
            why = self.proc.stderr.read().decode()
            self.stop()
            raise RuntimeError("get_peers did not start its servers: %s" % why)
        self.nginx = int(lines["nginx"][0])
        self.socks = int(lines["socks"][0])
        self.socks_log = lines["socks"][1]
        self.tinyproxy = int(lines["tinyproxy"][0])
        tls = lines["tls"]
        self.tls = dict(zip(("good", "expired", "other", "self", "tls10"), map(int, tls[:5])))
        self.ca_file, self.ca_dir = tls[5], tls[6]
        self.tls["h2"] = int(tls[7])
        # The scripted DNS server: v4.test (A 127.0.0.1), v6.test (AAAA ::1),
        # both.test (both), servfail.test, silent.test (never answers);
        # every other name does not exist.
        self.dns = lines["dns"][0]

    def tls_url(self, which, path):
        return "https://127.0.0.1:%d%s" % (self.tls[which], path)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.nginx, path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.root.cleanup()


class GetTest(ToolTest):
    @classmethod
    def setUpClass(cls):
        if not PEERS or not os.access(PEERS, os.X_OK):
            raise RuntimeError("QUENDAL_GET_PEERS does not name the helper: %r" % PEERS)
        cls.peers = Peers()
        cls.scripted = ScriptedHttp()

    @classmethod
    def tearDownClass(cls):
        cls.scripted.close()
        cls.peers.stop()

    def trusting(self, env=None):
        """The environment under which the client trusts the test CA."""
        return dict(env or {}, SSL_CERT_FILE=self.peers.ca_file)

    def setUp(self):
        super().setUp()
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def assert_only(self, *names):
        """The folder holds these files and no temporary one."""
        self.assertEqual(sorted(os.listdir(self.dir.name)), sorted(names))

    def succeeds(self, *args, env=None):
        """Runs get, which must succeed with its one summary line; returns
        (standard output, that line)."""
        rc, out, err = run("get", *args, env=env)
        self.assertEqual(rc, 0, "quendal get %s failed: %s" % (" ".join(args), err))
        self.assertEqual(err.count("\n"), 1, "not one line: %r" % err)
        self.assertTrue(err.startswith("quendal get: "), err)
        return out, err.rstrip("\n")

    def test_downloads_byte_identical_files(self):
        p = self.peers
        self.write("replaced.bin", b"an older file that the download replaces")
        cases = [
            ("to a file", p.url("/files/big.bin"), "big.bin", BIG),
            ("over an older file", p.url("/files/big.bin"), "replaced.bin", BIG),
            ("through three redirects", p.url("/redir/3"), "small.txt", SMALL),
        ]
        for name, url, out, data in cases:
            with self.subTest(name):
                _, line = self.succeeds(url, "-o", self.path(out))
                self.assertEqual(self.read(out), data)
                self.assertIn("%s: %d bytes from 127.0.0.1:%d" % (self.path(out), len(data), p.nginx), line)
        self.assert_only("big.bin", "replaced.bin", "small.txt")
        out, line = self.succeeds(p.url("/files/big.bin"))
        self.assertTrue(out == BIG, "standard output differs from the file")
        self.assertIn("standard output: %d bytes" % len(BIG), line)
        rc, out, err = run("get", p.url("/files/big.bin"), "-o", "-", "-q")
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out == BIG)

    def test_resumes_a_partial_file(self):
        url = self.peers.url("/files/big.bin")
        self.write("big.bin", BIG[:1000000])
        _, line = self.succeeds(url, "-C", "-o", self.path("big.bin"))
        self.assertTrue(self.read("big.bin") == BIG)
        # The server continued after the bytes held (a whole answer would
        # have started the file again).
        self.assertIn("resumed after 1000000 bytes", line)
        # Complete already: nothing to fetch, nothing changes.
        _, line = self.succeeds(url, "-C", "-o", self.path("big.bin"))
        self.assertIn("already complete (%d bytes)" % len(BIG), line)
        self.assertTrue(self.read("big.bin") == BIG)
        # Nothing to resume: the whole file.
        self.succeeds(url, "-C", "-o", self.path("new.bin"))
        self.assertTrue(self.read("new.bin") == BIG)
        # More bytes than the resource has: refused, and the file stays.
        self.write("long.bin", BIG + b"more")
        rc, _, err = run("get", url, "-C", "-o", self.path("long.bin"))
        self.assertEqual(rc, 7, err)
        self.assertIn("416 Range Not Satisfiable", err)
        self.assertTrue(self.read("long.bin") == BIG + b"more")
        self.assert_only("big.bin", "new.bin", "long.bin")

    def test_failures_say_which_host_status_and_step(self):
        p = self.peers
        refused = socket.socket()
        refused.bind(("127.0.0.1", 0))  # bound, never listening: refused
        self.addCleanup(refused.close)
        port = refused.getsockname()[1]
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)  # takes connections, never answers
        self.addCleanup(silent.close)
        host = "127.0.0.1:%d" % p.nginx
        # name, URL, options, exit code, words
        cases = [
            ("404", p.url("/files/none.bin"), [], 7, host + " answered 404 Not Found"),
            ("unreachable port", "http://127.0.0.1:%d/x" % port, [], 4,
             "cannot connect to 127.0.0.1:%d (connection refused" % port),
            ("silent server", "http://127.0.0.1:%d/x" % silent.getsockname()[1], ["--timeout", "0.5"], 8,
             "took the connection but gave no answer (it closed the connection, or sent nothing for 0.5 s; "
             "3 attempts)"),
            ("401", p.url("/auth/big.bin"), [], 7, host + " answered 401 Unauthorized (give credentials"),
            ("403", p.url("/error/403"), [], 7, host + " answered 403 Forbidden"),
            ("500, whose page is no download", p.url("/error/500"), [], 7,
             host + " answered 500 Internal Server Error; nothing was saved"),
            ("503", p.url("/error/503"), [], 7, host + " answered 503 Service Unavailable"),
            ("redirect loop", p.url("/loop/a"), [], 1, "more than 5 redirects"),
            ("--max-redirs", p.url("/redir/3"), ["--max-redirs", "2"], 1,
             "redirect 3 (to %s) is more than --max-redirs 2 allows" % p.url("/redir/0")),
            ("--max-redirs 0", p.url("/redir/0"), ["--max-redirs", "0"], 1,
             "the server redirects to %s, and --max-redirs 0" % p.url("/files/small.txt")),
        ]
        self.write("kept.bin", b"stays as it was")
        for name, url, extra, code, words in cases:
            with self.subTest(name):
                err = self.fails(code, "get", url, "-o", self.path("kept.bin"), *extra)
                self.assertTrue(err.startswith("quendal get: %s: " % url), err)
                self.assertIn(words, err)
                self.assertEqual(self.read("kept.bin"), b"stays as it was")
        self.assert_only("kept.bin")
        # Nothing reaches standard output either.
        err = self.fails(7, "get", p.url("/files/none.bin"))
        self.assertIn("404 Not Found", err)

    def test_an_https_answer_after_a_redirect_is_named(self):
        p, w = self.peers, self.scripted
        forbidden = p.tls_url("good", "/")  # a folder without an index
        w.route("/to-tls-403", b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                % forbidden.encode())
        host = "127.0.0.1:%d" % p.tls["good"]
        cases = [
            ("https 403 directly", forbidden, host + " answered 403 Forbidden"),
            ("https 403 after a redirect", w.url("/to-tls-403"), host + " answered 403 Forbidden"),
        ]
        for name, url, words in cases:
            with self.subTest(name):
                err = self.fails(7, "get", url, env=self.trusting())
                self.assertIn(words, err)

    def test_credentials_from_each_source_never_printed(self):
        url = self.peers.url("/auth/big.bin")
        self.write("user", b"qd:pw\n")
        for name, args, env in [
            ("--user", ["--user", "qd:pw"], None),
            ("--user-file", ["--user-file", self.path("user")], None),
            ("environment", [], {"QUENDAL_GET_USER": "qd:pw"}),
            ("-H", ["-H", "Authorization: Basic " + base64.b64encode(b"qd:pw").decode()], None),
        ]:
            with self.subTest(name):
                rc, out, err = run("get", url, *args, env=env)
                self.assertEqual(rc, 0, err)
                self.assertTrue(out == BIG)
        secret = "wrong-pw-never-shown"
        for args, env in [(["--user", "qd:" + secret], None), ([], {"QUENDAL_GET_USER": "qd:" + secret})]:
            err = self.fails(7, "get", url, *args, env=env)
            self.assertIn("answered 401 Unauthorized to the credentials given", err)
            self.assertNotIn(secret, err)

    def test_through_a_socks5_proxy(self):
        p = self.peers
        proxy = ["--proxy", "socks5://127.0.0.1:%d" % p.socks]
        self.write("proxy-user", ("qduser:%s\n" % SOCKS_PASSWORD).encode())
        for name, args, env in [
            ("environment", [], {"QUENDAL_PROXY_USER": "qduser:" + SOCKS_PASSWORD}),
            ("--proxy-user-file", ["--proxy-user-file", self.path("proxy-user")], None),
        ]:
            with self.subTest(name):
                with open(p.socks_log, "rb") as f:
                    before = f.read().count(b"connected to 127.0.0.1:%d" % p.nginx)
                rc, out, err = run("get", p.url("/files/big.bin"), *proxy, *args, env=env)
                self.assertEqual(rc, 0, err)
                self.assertTrue(out == BIG)
                self.assertNotIn(SOCKS_PASSWORD, err)
                with open(p.socks_log, "rb") as f:
                    after = f.read().count(b"connected to 127.0.0.1:%d" % p.nginx)
                self.assertEqual(after, before + 1, "the download did not go through the proxy")
        # A failure through the proxy names the target and the proxy, never
        # the password.
        refused = socket.socket()
        refused.bind(("127.0.0.1", 0))
        self.addCleanup(refused.close)
        url = "http://127.0.0.1:%d/x" % refused.getsockname()[1]
        err = self.fails(4, "get", url, *proxy, env={"QUENDAL_PROXY_USER": "qduser:" + SOCKS_PASSWORD})
        self.assertIn("the SOCKS5 proxy 127.0.0.1:%d could not connect to %s: connection refused"
                      % (p.socks, url[7:-2]), err)
        self.assertNotIn(SOCKS_PASSWORD, err)

    def test_a_failed_proxy_is_the_answer(self):
        p = self.peers
        refused = socket.socket()
        refused.bind(("127.0.0.1", 0))  # bound, never listening: refused
        self.addCleanup(refused.close)
        dead = refused.getsockname()[1]
        url = p.url("/files/small.txt")
        http, socks = "http://127.0.0.1:%d" % p.tinyproxy, "socks5://127.0.0.1:%d" % p.socks
        good = "qduser:" + SOCKS_PASSWORD
        bad = "qduser:wrong-never-shown"
        # name, proxy, proxy credentials, words: no direct try, whatever
        # the proxy's failure.
        cases = [
            ("HTTP proxy down", "http://127.0.0.1:%d" % dead, None,
             "cannot use the HTTP proxy 127.0.0.1:%d to reach 127.0.0.1:%d" % (dead, p.nginx)),
            ("SOCKS5 proxy down", "socks5://127.0.0.1:%d" % dead, None,
             "cannot use the SOCKS5 proxy 127.0.0.1:%d" % dead),
            ("tinyproxy without credentials", http, None,
             "the HTTP proxy 127.0.0.1:%d answered 407 Proxy Authentication Required (give them" % p.tinyproxy),
            ("tinyproxy, wrong credentials", http, bad,
             "the HTTP proxy 127.0.0.1:%d answered 40" % p.tinyproxy),
            ("microsocks without credentials", socks, None,
             "the SOCKS5 proxy 127.0.0.1:%d asks for a user name and password" % p.socks),
            ("microsocks, wrong credentials", socks, bad,
             "the SOCKS5 proxy 127.0.0.1:%d refused the user name and password given" % p.socks),
        ]
        for name, proxy, user, words in cases:
            with self.subTest(name):
                env = {"QUENDAL_PROXY_USER": user} if user else None
                err = self.fails(6, "get", url, "--proxy", proxy, env=env)
                self.assertIn(words, err)
                self.assertNotIn("wrong-never-shown", err)
        # With the right credentials both carry the download.
        for proxy in (http, socks):
            with self.subTest("through " + proxy):
                rc, out, err = run("get", url, "--proxy", proxy, env={"QUENDAL_PROXY_USER": good})
                self.assertEqual((rc, out), (0, SMALL), err)

    def test_tls_failures_name_their_reason(self):
        p = self.peers
        garbage = socket.socket()
        garbage.bind(("127.0.0.1", 0))
        garbage.listen(4)
        self.addCleanup(garbage.close)

        def spray():
            try:
                conn, _ = garbage.accept()
                with conn:
                    conn.sendall(os.urandom(1 << 20))
            except OSError:
                pass
        threading.Thread(target=spray, daemon=True).start()
        cases = [
            ("expired", p.tls_url("expired", "/"), "certificate expired: certificate has expired"),
            ("unknown issuer", p.tls_url("self", "/"), "unknown issuer"),
            ("other name", p.tls_url("other", "/"), "name mismatch"),
            ("TLS 1.0 only", p.tls_url("tls10", "/"), "protocol version"),
            ("1 MiB of garbage", "https://127.0.0.1:%d/" % garbage.getsockname()[1], "failed: "),
        ]
        for name, url, words in cases:
            with self.subTest(name):
                err = self.fails(5, "get", url, "--retry", "0", env=self.trusting())
                self.assertIn("the TLS connection to 127.0.0.1:", err)
                self.assertIn(words, err)
                if name == "1 MiB of garbage":
                    self.assertNotIn("certificate", err)
        # The extra CA from a file or a folder, instead of the environment.
        url = p.tls_url("good", "/small.txt")
        for option, value in (("--cacert", p.ca_file), ("--capath", p.ca_dir)):
            with self.subTest(option):
                rc, out, err = run("get", url, option, value, "-q")
                self.assertEqual((rc, out), (0, SMALL), err)
        self.fails(5, "get", url, "--retry", "0")  # without it, unknown issuer
        err = self.fails(2, "get", url, "--cacert", self.path("none.pem"))
        self.assertIn("nothing is there", err)

    def test_verbose_shows_heads_and_tls_never_credentials(self):
        p = self.peers
        secret = "pw-never-shown-%d" % os.getpid()
        rc, out, err = run("get", p.tls_url("good", "/small.txt"), "-v", "--cacert", p.ca_file,
                           "--user", "qd:" + secret)
        self.assertEqual((rc, out), (0, SMALL), err)
        lines = err.splitlines()
        for words in ("> GET /small.txt HTTP/1.1", "> Host: 127.0.0.1:%d" % p.tls["good"],
                      "> Authorization: ***", "< HTTP/1.1 200 OK", "< Content-Length: %d" % len(SMALL)):
            self.assertIn(words, lines)
        self.assertTrue(any(line.startswith("* TLS [TLSv1.") and "verified" in line for line in lines), err)
        self.assertNotIn(secret, err)
        self.assertNotIn(base64.b64encode(("qd:" + secret).encode()).decode(), err)

    def test_http2_is_used_when_offered_and_http1_1_on_request(self):
        p = self.peers
        rows = (
            ("HTTP/2 offered and taken", "h2", (), "* protocol HTTP/2"),
            ("--http1.1 on an HTTP/2 server", "h2", ("--http1.1",), "* protocol HTTP/1.1"),
            ("a server without HTTP/2", "good", (), "* protocol HTTP/1.1"),
        )
        for name, which, extra, line in rows:
            with self.subTest(name):
                rc, out, err = run("get", p.tls_url(which, "/small.txt"), "-v", "--cacert", p.ca_file,
                                   *extra)
                self.assertEqual((rc, out), (0, SMALL), err)
                self.assertIn(line, err.splitlines())

    def test_curl_and_wget_habits(self):
        p, w = self.peers, self.scripted
        small = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%%s\r\n" % len(SMALL)

        def offered(name):
            return (small % (b"Content-Disposition: attachment; filename=\"%s\"\r\n" % name)) + SMALL
        w.route("/named/plain.txt", offered(b"offered.txt"))
        w.route("/named/escape.txt", offered(b"../escape.txt"))
        w.route("/named/slash.txt", offered(b"sub/inner.txt"))
        w.route("/agent", lambda head: (small % b"") + SMALL)
        # name, arguments, the file that must hold SMALL afterwards
        cases = [
            ("-O", ["-O", p.url("/files/small.txt")], "small.txt"),
            ("-O with a query", ["-O", w.url("/named/plain.txt?x=1")], "plain.txt"),
            ("-O -J", ["-O", "-J", w.url("/named/plain.txt")], "offered.txt"),
            ("-J refuses ..", ["-O", "-J", w.url("/named/escape.txt")], "escape.txt"),
            ("-J refuses a path", ["-O", "-J", w.url("/named/slash.txt")], "slash.txt"),
        ]
        for name, args, made in cases:
            with self.subTest(name):
                sub = tempfile.mkdtemp(dir=self.dir.name)
                p2 = subprocess.run([TOOL, "get", *args], cwd=sub, capture_output=True, timeout=60)
                self.assertEqual(p2.returncode, 0, p2.stderr)
                self.assertEqual(os.listdir(sub), [made])
                with open(os.path.join(sub, made), "rb") as f:
                    self.assertEqual(f.read(), SMALL)
        self.assertFalse(os.path.exists(os.path.join(self.dir.name, "escape.txt")))
        # --user-agent replaces the client's own.
        self.succeeds(w.url("/agent"), "-o", self.path("agent"), "--user-agent", "quendal-test/1")
        self.assertIn(b"\r\nUser-Agent: quendal-test/1", w.requests("/agent")[-1])
        # --retry: the attempts the client makes.
        refused = socket.socket()
        refused.bind(("127.0.0.1", 0))
        self.addCleanup(refused.close)
        err = self.fails(4, "get", "http://127.0.0.1:%d/x" % refused.getsockname()[1], "--retry", "0")
        self.assertIn("; 1 attempts)", err)

    def test_proxies_from_the_environment(self):
        p = self.peers
        url = p.url("/files/small.txt")
        proxy = "http://qduser:%s@127.0.0.1:%d" % (SOCKS_PASSWORD, p.tinyproxy)
        with open(p.socks_log, "rb") as f:
            before = f.read().count(b"connected to 127.0.0.1:%d" % p.nginx)
        # name, environment, exit code: the proxy is used unless no_proxy
        # names the host (a dead proxy fails, so a direct download shows it
        # was left out).
        dead = "http://127.0.0.1:1"
        cases = [
            ("http_proxy", {"http_proxy": proxy}, 0),
            ("socks5 in http_proxy", {"http_proxy": "socks5://127.0.0.1:%d" % p.socks,
                                      "QUENDAL_PROXY_USER": "qduser:" + SOCKS_PASSWORD}, 0),
            ("a dead http_proxy", {"http_proxy": dead}, 6),
            ("no_proxy names the host", {"http_proxy": dead, "no_proxy": "localhost,127.0.0.1"}, 0),
            ("no_proxy *", {"http_proxy": dead, "NO_PROXY": "*"}, 0),
            ("https_proxy is for https", {"https_proxy": dead}, 0),
            ("HTTP_PROXY is not read", {"HTTP_PROXY": dead}, 0),
        ]
        for name, env, code in cases:
            with self.subTest(name):
                rc, out, err = run("get", url, "-q", env=env)
                self.assertEqual(rc, code, err)
                self.assertEqual(out, SMALL if code == 0 else b"")
                self.assertNotIn(SOCKS_PASSWORD, err)
        with open(p.socks_log, "rb") as f:
            self.assertEqual(f.read().count(b"connected to 127.0.0.1:%d" % p.nginx), before + 1)
        # --proxy comes first.
        rc, out, err = run("get", url, "-q", "--proxy", "socks5://127.0.0.1:%d" % p.socks,
                           env={"http_proxy": dead, "QUENDAL_PROXY_USER": "qduser:" + SOCKS_PASSWORD})
        self.assertEqual((rc, out), (0, SMALL), err)

    def test_messages_name_the_real_cause(self):
        p, w = self.peers, self.scripted

        def redirect(to):
            return b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" % to
        w.route("/to-file", redirect(b"file:///etc/passwd"))
        w.route("/to-port-0", redirect(b"http://127.0.0.1:0/x"))
        w.route("/to-nowhere", redirect(b"http://nowhere.invalid/x"))
        w.route("/error-500", b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops")
        here = "127.0.0.1:%d" % w.port
        self.write("held.bin", b"the first bytes")
        # name, URL, options, exit code, words
        cases = [
            ("redirect to file:", w.url("/to-file"), [], 1,
             "redirected to file:///etc/passwd, which the client does not follow: it follows http and https"),
            ("redirect to port 0", w.url("/to-port-0"), [], 1,
             "redirected to http://127.0.0.1:0/x, which the client does not follow"),
            ("redirect to a name that does not resolve", w.url("/to-nowhere"), [], 3,
             "cannot resolve the host name nowhere.invalid"),
            ("500 to a resume", w.url("/error-500"), ["-C", "-o", self.path("held.bin")], 7,
             "%s answered 500 Internal Server Error; the bytes held are left as they were" % here),
        ]
        for name, url, extra, code, words in cases:
            with self.subTest(name):
                err = self.fails(code, "get", url, *extra)
                self.assertIn(words, err)
        self.assertEqual(self.read("held.bin"), b"the first bytes")

    def test_names_and_addresses(self):
        """Names from the scripted DNS server and from --resolve, over IPv4
        and IPv6 (nginx listens on 127.0.0.1 and ::1): the address connected
        to, and every way a lookup fails, named with exit code 3."""
        p, w = self.peers, self.scripted
        n = p.nginx
        dns = {"QUENDAL_DNS_SERVERS": p.dns}
        w.route("/to-b", b"HTTP/1.1 302 Found\r\nLocation: http://b.test:%d/files/small.txt\r\n"
                b"Content-Length: 0\r\n\r\n" % n)
        # name, options, URL host and port, the addresses connected to
        cases = [
            ("A only", [], "v4.test", n, ["127.0.0.1"]),
            ("AAAA only", [], "v6.test", n, ["::1"]),
            ("both: IPv6 first", [], "both.test", n, ["::1"]),
            ("both, -4", ["-4"], "both.test", n, ["127.0.0.1"]),
            ("both, -6", ["-6"], "both.test", n, ["::1"]),
            ("an IPv6 address", [], "[::1]", n, ["::1"]),
            ("--resolve a name no server knows", ["--resolve", "fake.test:%d:127.0.0.1" % n],
             "fake.test", n, ["127.0.0.1"]),
            ("--resolve to IPv6, over the server's answer", ["--resolve", "v4.test:%d:[::1]" % n],
             "v4.test", n, ["::1"]),
            ("--resolve, several addresses, -4 picks", ["-4", "--resolve", "fake.test:%d:[::1],127.0.0.1" % n],
             "fake.test", n, ["127.0.0.1"]),
            ("--resolve repeated, through a redirect",
             ["--resolve", "a.test:%d:127.0.0.1" % w.port, "--resolve", "b.test:%d:[::1]" % n],
             "a.test", w.port, ["127.0.0.1", "::1"]),
        ]
        for name, extra, host, port, addresses in cases:
            with self.subTest(name):
                path = "/to-b" if host == "a.test" else "/files/small.txt"
                rc, out, err = run("get", "-v", "http://%s:%d%s" % (host, port, path), *extra, env=dns)
                self.assertEqual((rc, out), (0, SMALL), err)
                connects = [line for line in err.splitlines() if line.startswith("* Start Connect To [")]
                self.assertEqual(connects[:1], ["* Start Connect To [%s:%d]" % (addresses[0], port)], err)
                if len(addresses) > 1:
                    self.assertIn("* Start Connect To [%s:%d]" % (addresses[1], n), connects, err)

        refused = socket.socket()
        refused.bind(("127.0.0.1", 0))  # bound, never listening: refused
        self.addCleanup(refused.close)
        dead = refused.getsockname()[1]
        # name, options, URL host and port, exit code, words
        failures = [
            ("NXDOMAIN", [], "nx.test", n, 3,
             "cannot resolve the host name nx.test: the name does not exist (NXDOMAIN)"),
            ("SERVFAIL", [], "servfail.test", n, 3,
             "cannot resolve the host name servfail.test: the DNS servers failed: SERVFAIL"),
            ("no answer", ["--timeout", "0.5", "--retry", "0"], "silent.test", n, 3,
             "cannot resolve the host name silent.test: the DNS servers gave no answer within 0.5 s"),
            ("-4 for a name with IPv6 only", ["-4"], "v6.test", n, 3,
             "cannot resolve the host name v6.test: it has no IPv4 address (no A record; -4 asks for IPv4 only)"),
            ("-6 for a name with IPv4 only", ["-6"], "v4.test", n, 3,
             "cannot resolve the host name v4.test: it has no IPv6 address (no AAAA record; -6 asks for IPv6 "
             "only)"),
            ("--resolve for another port", ["--resolve", "fake.test:%d:127.0.0.1" % (n + 1)], "fake.test", n, 3,
             "cannot resolve the host name fake.test: the name does not exist (NXDOMAIN)"),
            ("-6 with --resolve to IPv4", ["-6", "--resolve", "fake.test:%d:127.0.0.1" % n], "fake.test", n, 3,
             "cannot resolve the host name fake.test: --resolve fake.test:%d gives it no IPv6 address (-6 asks "
             "for IPv6 only)" % n),
            ("a name that resolves, a port that refuses", ["--retry", "0"], "v4.test", dead, 4,
             "cannot connect to v4.test:%d (connection refused" % dead),
            ("the proxy's name does not exist", ["--proxy", "socks5://nx.test:%d" % p.socks], "v4.test", n, 3,
             "the SOCKS5 proxy nx.test:%d: cannot resolve the host name nx.test: the name does not exist" % p.socks),
        ]
        for name, extra, host, port, code, words in failures:
            with self.subTest(name):
                err = self.fails(code, "get", "http://%s:%d/files/small.txt" % (host, port), *extra, env=dns)
                self.assertIn(words, err)

        # name, options (environment), words
        usage = [
            ("--resolve without a port", ["--resolve", "fake.test"], None, "--resolve fake.test: give HOST:PORT:"),
            ("--resolve to port 0", ["--resolve", "fake.test:0:127.0.0.1"], None, "the port is 1 to 65535"),
            ("--resolve, an unclosed bracket", ["--resolve", "fake.test:80:[::1"], None,
             "[::1 is not an IPv4 address nor an IPv6 one"),
            ("--resolve to a name", ["--resolve", "fake.test:80:other.test"], None,
             "other.test is not an IPv4 address"),
            ("--resolve of an address", ["--resolve", "127.0.0.1:80:127.0.0.2"], None,
             "HOST is a name, not an address"),
            ("-4 and -6", ["-4", "-6"], None, "-4 and -6 both choose the address family"),
            ("servers that do not parse", [], {"QUENDAL_DNS_SERVERS": "127.0.0.1:x"},
             "QUENDAL_DNS_SERVERS=127.0.0.1:x: give ADDRESS[:PORT],..."),
        ]
        for name, extra, env, words in usage:
            with self.subTest(name):
                err = self.fails(2, "get", p.url("/files/small.txt"), *extra, env=env or dns)
                self.assertIn(words, err)

    def test_deadlines(self):
        url = self.peers.url("/slow/paced.bin")  # about 2.5 s
        cases = [
            ("--max-time", ["--max-time", "0.5"], "took longer than --max-time 0.5 s"),
            ("--speed-limit", ["--speed-limit", "100000000", "--speed-time", "1"],
             "was slower than --speed-limit 100000000 bytes a second over --speed-time 1 s"),
        ]
        for name, extra, words in cases:
            with self.subTest(name):
                started = time.monotonic()
                err = self.fails(8, "get", url, "-o", self.path("paced.bin"), *extra)
                self.assertLess(time.monotonic() - started, 2.2, err)
                self.assertIn(words, err)

    def test_streams_to_standard_output(self):
        p, w = self.peers, self.scripted
        # No room in $TMPDIR is needed, and the first bytes come out long
        # before the paced transfer (about 2.5 s) ends.
        started = time.monotonic()
        proc = subprocess.Popen([TOOL, "get", p.url("/slow/paced.bin"), "-q"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR="/nonexistent-tmp"))
        first = proc.stdout.read(1)
        first_at = time.monotonic() - started
        rest = proc.stdout.read()
        err = proc.stderr.read()
        self.assertEqual(proc.wait(30), 0, err)
        ended_at = time.monotonic() - started
        self.assertTrue(first + rest == PACED)
        self.assertLess(first_at, ended_at - 0.5, "the first byte came only at the end")
        # A cut transfer tells how many bytes went out.
        cut = b"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + BIG[:120000]
        w.route("/cut", cut)
        proc = subprocess.run([TOOL, "get", w.url("/cut"), "--retry", "0"], capture_output=True, timeout=60)
        err = proc.stderr.decode()
        self.assertEqual(proc.returncode, 8, err)
        self.assertTrue(proc.stdout == BIG[:120000])
        self.assertIn("broke off at byte 120000", err)
        self.assertIn("; 120000 bytes had been written to standard output", err)
        self.assertEqual(err.count("\n"), 1, err)

    def test_binary_to_a_terminal_asks_for_a_file(self):
        p = self.peers
        # name, URL, options, exit code
        cases = [
            ("binary", p.url("/files/big.bin"), [], 2),
            ("binary with -o -", p.url("/files/big.bin"), ["-o", "-"], 0),
            ("text", p.url("/files/small.txt"), [], 0),
        ]
        for name, url, extra, code in cases:
            with self.subTest(name):
                master, slave = pty.openpty()
                proc = subprocess.Popen([TOOL, "get", url, "-q", *extra], stdin=subprocess.DEVNULL,
                                        stdout=slave, stderr=subprocess.PIPE)
                os.close(slave)
                shown = b""
                while True:
                    if not select.select([master], [], [], 60)[0]:
                        break
                    try:
                        chunk = os.read(master, 1 << 16)
                    except OSError:
                        break
                    if not chunk:
                        break
                    shown += chunk
                os.close(master)
                err = proc.stderr.read().decode()
                self.assertEqual(proc.wait(30), code, err)
                if code == 2:
                    self.assertIn("binary and standard output is a terminal: give -o FILE", err)
                    self.assertEqual(shown, b"")
                else:
                    self.assertGreater(len(shown), 0)

    def test_bad_usage(self):
        url = self.peers.url("/files/small.txt")
        secret = "hunter2-never-shown"
        cases = [
            ([], "url is required"),
            (["ftp://127.0.0.1/x"], "ftp is not a scheme of HTTP"),
            (["not a url"], "not an absolute URL"),
            (["http://127.0.0.1 x/a"], "nor a blank before its path"),
            (["http://127.0.0.1/a\tb"], "holds no control character"),
            (["http://127.0.0.1:0/x"], "not an absolute URL"),
            (["http://qd:%s@127.0.0.1/x" % secret], "not in the URL"),
            ([url, "-C"], "-C resumes a file"),
            ([url, "-H", "NoColon"], "a header is 'Name: value'"),
            ([url, "-H", "X-Empty:"], "-H X-Empty: the value is empty"),
            ([url, "-H", "Authorization: Basic x", "--user", "a:" + secret], "both give credentials"),
            ([url, "--max-redirs", "6"], "0 to 5"),
            ([url, "--timeout", "0"], "--timeout"),
            ([url, "--proxy", "ftp://127.0.0.1:1"], "socks5://HOST:PORT"),
            ([url, "--proxy", "socks5://127.0.0.1"], "port is missing"),
            ([url, "--proxy", "socks5://u:%s@127.0.0.1:1" % secret], "not in its URL"),
            ([url, "--user", secret], "no colon"),
            ([url, "--user-file", self.path("none")], None),
            ([url, "--user", "a:" + secret, "--user-file", self.path("none")], "excludes"),
            ([url, secret], "get takes one URL"),
            ([url, "--max-redir", "3"], "unknown option --max-redir; did you mean --max-redirs?"),
            ([url, "--usr=a:" + secret], "unknown option --usr; did you mean --user?"),
            ([url, "-O", "-o", "x"], "keep one"),
            (["-O", "http://127.0.0.1/dir/"], "names no file"),
            ([url, "-J"], "-J takes the name for -O"),
            ([url, "--retry", "101"], "--retry"),
            ([url, "--max-time", "0"], "--max-time"),
            ([url, "--speed-time", "3"], "--speed-time goes with --speed-limit"),
            ([url, "--cacert", "a", "--capath", "b"], "keep one"),
            (["https://127.0.0.1/x"], "https_proxy", {"https_proxy": "ftp://x:1"}),
        ]
        for args, words, *env in cases:
            with self.subTest(args=args):
                code = 1 if words is None else 2
                err = self.fails(code, "get", *args, env=env[0] if env else None)
                if words:
                    self.assertIn(words, err)
                self.assertNotIn(secret, err)
        self.assert_only()

    def interrupt(self, url, target, extra, past):
        """Starts get into target, waits until its temporary file holds more
        than past bytes, sends SIGINT; returns standard error."""
        proc = subprocess.Popen([TOOL, "get", url, "-o", self.path(target), *extra],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            temps = [n for n in os.listdir(self.dir.name)
                     if n.startswith(target + ".") and not n.endswith(".part")]
            if temps and os.path.exists(self.path(temps[0])) and os.path.getsize(self.path(temps[0])) > past:
                break
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, -signal.SIGINT, err)
        self.assertIn(b"interrupted by SIGINT", err)
        return err

    def test_an_interrupted_download_keeps_what_arrived_beside_the_file(self):
        url = self.peers.url("/slow/paced.bin")
        self.write("old.bin", b"an older file")
        self.write("part.bin", PACED[:100000])
        cases = [
            # name, target, options, bytes the part must grow past
            ("new download", "old.bin", [], 200000),
            ("resumed from the file itself", "part.bin", ["-C"], 300000),
            ("resumed from its part", "part.bin", ["-C"], 600000),
        ]
        for name, target, extra, past in cases:
            before = self.read(target)
            with self.subTest(name):
                err = self.interrupt(url, target, extra, past)
                # The file stays as it was; the resource's first bytes are
                # in FILE.part.
                self.assertEqual(self.read(target), before)
                part = self.read(target + ".part")
                self.assertGreater(len(part), past)
                self.assertTrue(PACED.startswith(part), "the kept bytes are not the resource's first bytes")
                self.assertIn(b"kept in %s.part (-C continues from there)" % self.path(target).encode(), err)
        self.assert_only("old.bin", "old.bin.part", "part.bin", "part.bin.part")
        # And -C finishes each from its part, which then goes.
        for target in ("old.bin", "part.bin"):
            with self.subTest("finished", target=target):
                _, line = self.succeeds(url, "-C", "-o", self.path(target))
                self.assertIn("resumed after", line)
                self.assertTrue(self.read(target) == PACED)
        self.assert_only("old.bin", "part.bin")

    def test_a_resume_takes_over_what_a_killed_run_left(self):
        url = self.peers.url("/files/big.bin")
        # Two temporary files of killed runs (no lock held), one of them the
        # longer start of the resource: that one is continued, the other goes.
        self.write("big.bin.Ab12Cd", BIG[:1000])
        self.write("big.bin.Xy34Zw", BIG[:2000000])
        kept = os.stat(self.path("big.bin.Xy34Zw")).st_ino
        _, line = self.succeeds(url, "-C", "-o", self.path("big.bin"))
        self.assertIn("resumed after 2000000 bytes", line)
        self.assertTrue(self.read("big.bin") == BIG)
        self.assert_only("big.bin")
        # Continued in place, not copied: the same file became big.bin.
        self.assertEqual(os.stat(self.path("big.bin")).st_ino, kept)
        # And so is a part.
        self.write("big.bin.part", BIG[:3000000])
        kept = os.stat(self.path("big.bin.part")).st_ino
        _, line = self.succeeds(url, "-C", "-o", self.path("big.bin"))
        self.assertIn("resumed after 3000000 bytes", line)
        self.assertEqual(os.stat(self.path("big.bin")).st_ino, kept)
        self.assertTrue(self.read("big.bin") == BIG)
        self.assert_only("big.bin")

    def test_progress_line_under_a_terminal(self):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
        # Output as written: no CR added before each LF.
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        started = time.monotonic()
        proc = subprocess.Popen([TOOL, "get", self.peers.url("/slow/paced.bin"), "-o", self.path("paced.bin")],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        shown = b""
        while True:
            if not select.select([master], [], [], 60)[0]:
                proc.kill()
                self.fail("no output from the progress line for 60 s")
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other side is closed
                break
            if not chunk:
                break
            shown += chunk
        os.close(master)
        rc = proc.wait(30)
        took = time.monotonic() - started
        self.assertEqual(rc, 0, shown)
        self.assertTrue(self.read("paced.bin") == PACED)
        draws = shown.split(b"\r")[1:]
        # At most ten a second (and it did move along the way).
        self.assertLessEqual(len(draws), 10 * took + 2, shown)
        self.assertGreaterEqual(len(draws), 5, shown)
        self.assertTrue(any(b"% " in d and b" left" in d and not d.startswith(b"100%") for d in draws), shown)
        # The final state: complete, on one line that ends the output.
        final = draws[-1].decode()
        self.assertTrue(final.endswith("\x1b[K\n"), repr(final))
        self.assertTrue(final.startswith("100%  1.2 MiB  "), repr(final))
        self.assertIn(" in ", final)
        for d in draws:
            self.assertLess(len(d.split(b"\x1b[K")[0]), 100, d)


if __name__ == "__main__":
    unittest.main()
