"""quendal text against Python's codecs on a fixed sample, and its reports of
the first invalid sequence."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_run import ToolTest  # noqa: E402

# Characters that all three encodings hold, and then some that GBK lacks.
COMMON = "Quendal 平台层：中文测试，全角！ ABC abc 123\n第二行 —— 《引号》\n"
WIDE = COMMON + "caf\u00e9 \u00fc\u00df \u0394 \U0001F600 \u2603\n"
CODECS = {"gbk": "gbk", "utf-8": "utf-8", "utf-16le": "utf-16-le"}


class TextTest(ToolTest):
    def convert(self, source, target, data, *extra):
        return self.ok("text", "--from", source, "--to", target, *extra, data=data)

    def test_matches_python_codecs(self):
        for source, src_codec in CODECS.items():
            for target, dst_codec in CODECS.items():
                sample = COMMON if "gbk" in (source, target) else WIDE
                with self.subTest(source=source, target=target):
                    out = self.convert(source, target, sample.encode(src_codec))
                    self.assertEqual(out, sample.encode(dst_codec))
        self.assertEqual(self.convert("utf-8", "utf-8", b""), b"")

    def test_reports_the_first_invalid_sequence(self):
        cases = [
            ("utf-8", "utf-16le", b"ab\xc3\x28cd", "offset 2: invalid utf-8 sequence"),
            ("utf-8", "gbk", "中文".encode() + b"\xe4\xb8", "offset 6: utf-8 sequence cut off"),
            ("utf-8", "utf-16le", b"a\xed\xa0\x80", "offset 1: invalid utf-8"),  # a surrogate
            ("utf-8", "utf-16le", b"a\xc0\x80", "offset 1: invalid utf-8"),  # an overlong form
            ("utf-16le", "utf-8", "ab".encode("utf-16-le") + b"\x00\xd8c\x00", "offset 4: invalid utf-16le"),
            ("utf-16le", "utf-8", b"a\x00b", "offset 2: utf-16le sequence cut off"),
            ("gbk", "utf-8", "中".encode("gbk") + b"\xff\x41", "offset 2: invalid gbk"),
            ("utf-8", "gbk", "ab\U0001F600".encode(), "offset 2: U+1F600 has no GBK form"),
            ("utf-16le", "gbk", "x\u00e9\u2603".encode("utf-16-le"), "offset 4: U+2603 has no GBK form"),
        ]
        for source, target, data, words in cases:
            with self.subTest(words):
                err = self.fails(1, "text", "--from", source, "--to", target, data=data)
                self.assertIn(words, err)

    def test_lossy_converts_as_the_library_does(self):
        data = b"ab\xc3\x28c\xe4\xb8d"
        out = self.ok_with_warning("utf-8", "utf-16le", data, "offset 2: invalid utf-8")
        self.assertEqual(out, data.decode("utf-8", "replace").encode("utf-16-le"))
        # GBK lacks the emoji: each of its two UTF-16 units becomes '?'.
        out = self.ok_with_warning("utf-8", "gbk", "中\U0001F600z".encode(), "U+1F600 has no GBK form")
        self.assertEqual(out, "中".encode("gbk") + b"??z")
        # A byte left over from UTF-16 is not dropped.
        out = self.ok_with_warning("utf-16le", "utf-8", b"a\x00b", "cut off")
        self.assertEqual(out, "a\ufffd".encode())

    def ok_with_warning(self, source, target, data, words):
        from tool_run import run
        rc, out, err = run("text", "--from", source, "--to", target, "--lossy", data=data)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn("warning", err)
        self.assertIn(words, err)
        return out

    def test_the_unit_zero_in_utf8(self):
        # Standard UTF-8 holds U+0000 as the byte 00, which every reader,
        # the tool's own --from utf-8 too, takes back.
        cases = [
            ("from utf-16le", "utf-16le", "a\0b\0".encode("utf-16-le")),
            ("from utf-8", "utf-8", b"\0a\0\0b"),
            ("from gbk", "gbk", "中\0".encode("gbk")),
        ]
        for name, source, data in cases:
            with self.subTest(name):
                text = data.decode({"utf-16le": "utf-16-le"}.get(source, source))
                out = self.convert(source, "utf-8", data)
                self.assertEqual(out, text.encode("utf-8"))
                self.assertEqual(self.convert("utf-8", "utf-16le", out), text.encode("utf-16-le"))
        # --lossy keeps the library's own form, C0 80, and says so.
        out = self.ok_with_warning("utf-16le", "utf-8", "a\0b".encode("utf-16-le"), "C0 80")
        self.assertEqual(out, b"a\xc0\x80b")

    def test_usage(self):
        self.fails(2, "text", "--from", "latin1", "--to", "utf-8", data=b"x")
        self.fails(2, "text", "--from", "gbk", data=b"x")
        self.assertEqual(self.convert("UTF8", "CP936", "中".encode()), "中".encode("gbk"))


if __name__ == "__main__":
    unittest.main()
