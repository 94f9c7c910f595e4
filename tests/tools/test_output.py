"""Every subcommand that takes -o writes what is at the path as its kind
asks: a regular file (or none) is replaced whole through a temporary file,
keeping its mode; a device or FIFO is written in place, never replaced; a
symbolic link leads to what it names and stays a link."""

import os
import stat
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_http import ScriptedHttp  # noqa: E402
from tool_run import ToolTest, run  # noqa: E402

KEY = "00112233445566778899aabbccddeeff"
BODY = b"the served body\n" * 1000


class FifoReader:
    """Reads a FIFO until its writer closes, on a thread of its own."""

    def __init__(self, path):
        self.data = b""
        self.thread = threading.Thread(target=self._read, args=(path,), daemon=True)
        self.thread.start()

    def _read(self, path):
        with open(path, "rb") as f:
            self.data = f.read()

    def result(self):
        self.thread.join(60)
        return self.data


class OutputKindsTest(ToolTest):
    @classmethod
    def setUpClass(cls):
        cls.server = ScriptedHttp()
        cls.server.route("/body", b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        super().setUp()
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        d = self.dir.name
        with open(os.path.join(d, "plain.txt"), "wb") as f:
            f.write("Grüße\n".encode())
        with open(os.path.join(d, "bundle.json"), "w") as f:
            f.write('{"type":"bundler","value":[{"key":"a","type":"str","value":"x"}]}\n')
        cipher = run("tea", "encrypt", "-k", KEY, os.path.join(d, "plain.txt"))[1]
        with open(os.path.join(d, "cipher.bin"), "wb") as f:
            f.write(cipher)

    def p(self, name):
        return os.path.join(self.dir.name, name)

    def commands(self):
        """name, arguments before -o: each writes what it writes to standard
        output with -o -."""
        return [
            ("get", ["get", self.server.url("/body"), "-q"]),
            ("tea decrypt", ["tea", "decrypt", "-k", KEY, self.p("cipher.bin")]),
            ("text", ["text", "--from", "utf-8", "--to", "utf-16le", self.p("plain.txt")]),
            ("bundle pack", ["bundle", "pack", self.p("bundle.json")]),
        ]

    def device(self, name):
        """A character device that takes any write: a null device node of the
        test's own (root), else a link to /dev/null."""
        path = self.p(name)
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError:
            os.symlink("/dev/null", path)
        return path

    def test_each_kind_of_target(self):
        for command, args in self.commands():
            rc, expected, err = run(*args, "-o", "-")
            self.assertEqual(rc, 0, err)
            with self.subTest(command, target="a device"):
                dev = self.device("dev-" + command.replace(" ", "-"))
                before = os.lstat(dev)
                self.ok(*args, "-o", dev)
                after = os.lstat(dev)
                self.assertEqual((after.st_mode, after.st_ino), (before.st_mode, before.st_ino))
            for name, link in (("a FIFO", False), ("a link to a FIFO", True)):
                with self.subTest(command, target=name):
                    fifo = self.p("fifo")
                    os.mkfifo(fifo)
                    target = fifo
                    if link:
                        target = self.p("to-fifo")
                        os.symlink("fifo", target)
                    reader = FifoReader(fifo)
                    self.ok(*args, "-o", target)
                    self.assertEqual(reader.result(), expected)
                    self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
                    if link:
                        self.assertTrue(os.path.islink(target))
                        os.unlink(target)
                    os.unlink(fifo)
            with self.subTest(command, target="a link to a regular file"):
                os.mkdir(self.p("sub"))
                with open(self.p("sub/real"), "wb") as f:
                    f.write(b"old")
                os.symlink("sub/real", self.p("link"))
                self.ok(*args, "-o", self.p("link"))
                self.assertTrue(os.path.islink(self.p("link")))
                self.assertEqual(os.readlink(self.p("link")), "sub/real")
                with open(self.p("sub/real"), "rb") as f:
                    self.assertEqual(f.read(), expected)
                self.assertEqual(sorted(os.listdir(self.p("sub"))), ["real"])
                os.unlink(self.p("link"))
                os.unlink(self.p("sub/real"))
                os.rmdir(self.p("sub"))
            with self.subTest(command, target="a private file"):
                with open(self.p("private"), "wb") as f:
                    f.write(b"old")
                os.chmod(self.p("private"), 0o600)
                self.ok(*args, "-o", self.p("private"))
                self.assertEqual(stat.S_IMODE(os.stat(self.p("private")).st_mode), 0o600)
                with open(self.p("private"), "rb") as f:
                    self.assertEqual(f.read(), expected)
                os.unlink(self.p("private"))
            if os.geteuid() == 0:
                with self.subTest(command, target="a file of another owner"):
                    with open(self.p("theirs"), "wb") as f:
                        f.write(b"old")
                    os.chown(self.p("theirs"), 65534, 65534)
                    os.chmod(self.p("theirs"), 0o640)
                    self.ok(*args, "-o", self.p("theirs"))
                    st = os.stat(self.p("theirs"))
                    self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (65534, 65534, 0o640))
                    os.unlink(self.p("theirs"))
            with self.subTest(command, target="a new file"):
                old = os.umask(0o027)
                try:
                    self.ok(*args, "-o", self.p("new"))
                finally:
                    os.umask(old)
                self.assertEqual(stat.S_IMODE(os.stat(self.p("new")).st_mode), 0o640)
                os.unlink(self.p("new"))


if __name__ == "__main__":
    unittest.main()
