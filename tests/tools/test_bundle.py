"""quendal bundle dump and pack: round trips, faithful dumps of unusual
blocks, refusals with offsets, and pack's checks of its JSON input."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_run import ToolTest, run  # noqa: E402

FIXTURE = os.environ.get("QUENDAL_BUNDLE_FIXTURE", "")
CORPUS = os.environ.get("QUENDAL_FUZZ_CORPUS", "")


def le32(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


def bundle(*entries):
    return le32(0x48420001, len(entries)) + b"".join(entries)


def array(*entries):
    return le32(0x48410001, len(entries)) + b"".join(entries)


def bentry(key, code, value, length=None):
    """A bundle entry; value is bytes (its length is written unless given)."""
    return key.ljust(8, b"\0") + le32(code, len(value) if length is None else length) + value


def aentry(code, value, length=None):
    return le32(code, len(value) if length is None else length) + value


def library_reads(data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        return subprocess.run([FIXTURE, "reads", f.name]).returncode == 0


class BundleTest(ToolTest):
    def round_trip(self, data, name):
        """dump must accept data, and pack must give the same bytes back."""
        text = self.ok("bundle", "dump", data=data)
        json.loads(text)  # well-formed JSON
        packed = self.ok("bundle", "pack", data=text)
        self.assertEqual(packed, data, "%s: pack(dump) differs" % name)
        return json.loads(text)

    def test_round_trip_of_bundles_the_library_builds(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(subprocess.run([FIXTURE, "build", d]).returncode, 0)
            names = sorted(os.listdir(d))
            self.assertGreaterEqual(len(names), 6)
            docs = {}
            for name in names:
                with open(os.path.join(d, name), "rb") as f:
                    docs[name] = self.round_trip(f.read(), name)
        kinds = {e["key"]: e for e in docs["all_kinds.bin"]["value"]}
        self.assertEqual(kinds["q10"], {"key": "q10", "type": "qword10", "value": 2**64 - 1})
        self.assertEqual(kinds["d7"]["value"], 0x12345678)
        self.assertEqual(kinds["w6"], {"key": "w6", "type": "word6", "value": 65535})
        self.assertEqual(kinds["obj"], {"key": "obj", "type": "obj"})
        self.assertEqual(kinds["s"]["value"], "h\u00e9llo \u4e2d \U0001F600")
        self.assertEqual(kinds["nul"]["value"], "a\0b")
        self.assertEqual(kinds["latin1"], {"key": "latin1", "type": "str", "hex": "636166E9"})
        self.assertEqual(kinds["buf"]["hex"], "0001ABFF")
        self.assertEqual(kinds["nobytes"]["hex"], "")
        self.assertIn("eightkey", kinds)
        self.assertIn("", kinds)
        nested = docs["nested.bin"]["value"]
        self.assertEqual(nested[0]["type"], "array")
        self.assertEqual(nested[0]["value"][2]["value"][1], {"key": "none", "type": "array", "value": []})
        self.assertEqual(docs["top_array.bin"]["type"], "array")
        self.assertEqual(len(docs["top_array.bin"]["value"]), 302)

    def test_corpus_dumps_exactly_what_the_library_reads(self):
        seen = 0
        for target in ("fuzz_bundler_deserialize", "fuzz_array_deserialize"):
            folder = os.path.join(CORPUS, target)
            for name in sorted(os.listdir(folder)):
                with open(os.path.join(folder, name), "rb") as f:
                    data = f.read()
                seen += 1
                if library_reads(data):
                    self.round_trip(data, name)
                else:
                    err = self.fails(1, "bundle", "dump", data=data)
                    self.assertRegex(err, r"^quendal bundle dump: standard input: offset \d+: ", name)
        self.assertGreater(seen, 8)

    def test_unusual_blocks_the_decoder_accepts_are_kept(self):
        dword = struct.pack("<I", 7)
        nested = array(aentry(7, dword))
        cases = {
            "trailing bytes": bundle(bentry(b"a", 7, dword)) + b"\x01\x02",
            "nested length too small": bundle(bentry(b"n", 14, nested, length=3)),
            "nested length zero in array": array(aentry(13, bundle(), length=0)),
            "obj length not 4": bundle(bentry(b"o", 1, b"", length=9)),
            "code without a name": bundle(bentry(b"x", 99, b"\x05\x06")),
            "code zero": array(aentry(0, b"")),
            "dword of 3 bytes": bundle(bentry(b"d", 7, b"\x01\x02\x03")),
            "qword of 0 bytes": array(aentry(9, b"")),
            "key with bytes after its NUL": bundle(bentry(b"a\0b", 7, dword)),
            "key not UTF-8": bundle(bentry(b"\xff", 12, b"")),
            "duplicate keys": bundle(bentry(b"k", 7, dword), bentry(b"k", 11, b"t")),
            "empty text in an array": array(aentry(11, b""), aentry(12, b"")),
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.assertTrue(library_reads(data), "the case must be one the decoder accepts")
                self.round_trip(data, name)
        doc = self.round_trip(cases["trailing bytes"], "trailing")
        self.assertEqual(doc["trailing"], "0102")
        doc = self.round_trip(cases["nested length too small"], "length")
        self.assertEqual(doc["value"][0]["length"], 3)
        doc = self.round_trip(cases["key with bytes after its NUL"], "keyhex")
        self.assertEqual(doc["value"][0]["keyhex"], "6100620000000000")
        doc = self.round_trip(cases["code without a name"], "code")
        self.assertEqual(doc["value"][0], {"key": "x", "type": 99, "hex": "0506"})

    def test_refusals_name_the_offset(self):
        dword = struct.pack("<I", 7)
        cases = [
            ("empty input", b"", 0, "4-byte magic"),
            ("wrong magic", le32(0x12345678, 0), 0, "neither a bundle"),
            ("no count", le32(0x48420001), 4, "entry count"),
            ("negative count", le32(0x48420001, 0xFFFFFFFF), 4, "negative"),
            ("count beyond the bytes", le32(0x48410001, 3) + aentry(7, dword), 4, "counts 3 entries"),
            ("value beyond the bytes", bundle(bentry(b"a", 12, b"xy", length=40)), 20, "takes 40 bytes"),
            ("nested beyond the bytes", bundle(bentry(b"a", 13, bundle(), length=9)), 20, "takes 9 bytes"),
            ("nested magic wrong", bundle(bentry(b"a", 13, array())), 24, "holds a bundle"),
            ("second header cut", le32(0x48420001, 2) + bentry(b"a", 12, b"x" * 12) + b"k" * 10, 36,
             "16-byte header"),
        ]
        for name, data, offset, words in cases:
            with self.subTest(name):
                self.assertFalse(library_reads(data))
                err = self.fails(1, "bundle", "dump", data=data)
                self.assertIn("offset %d: " % offset, err)
                self.assertIn(words, err)

    def test_every_prefix_of_a_bundle_is_refused_with_an_offset(self):
        data = bundle(bentry(b"s", 11, b"text"), bentry(b"n", 14, array(aentry(5, b"\x01\x02"))))
        self.round_trip(data, "whole")
        for cut in range(len(data)):
            err = self.fails(1, "bundle", "dump", data=data[:cut])
            self.assertRegex(err, r"offset (\d+): ")
            offset = int(err.split("offset ")[1].split(":")[0])
            self.assertLessEqual(offset, cut)

    def test_nesting_the_library_refuses(self):
        inner = array(aentry(2, b"\x01"))
        for _ in range(70):
            inner = array(aentry(14, inner))
        self.assertFalse(library_reads(inner))
        err = self.fails(1, "bundle", "dump", data=inner)
        self.assertIn("the library's decoder refuses the block", err)
        doc = {"type": "array", "value": [{"type": "byte2", "value": 1}]}
        for _ in range(70):
            doc = {"type": "array", "value": [dict(doc)]}
        err = self.fails(1, "bundle", "pack", data=json.dumps(doc).encode())
        self.assertIn("the library's decoder refuses the packed bytes", err)

    def test_pack_names_the_fault_in_its_input(self):
        top = '{"type":"bundler","value":[%s]}'
        cases = [
            ("not JSON", '{"type":', "line 1, column"),
            ("top is not a container", '{"type":"str","value":"x"}', "at /type:"),
            ("unknown member", top % '{"key":"a","type":"dword7","vlaue":1}', 'unknown member "vlaue"'),
            ("unknown kind", top % '{"key":"a","type":"dwrod7","value":1}', 'at /value/0/type: unknown kind'),
            ("too wide", top % '{"key":"a","type":"byte2","value":256}', "256 does not fit (0 to 255)"),
            ("negative", top % '{"key":"a","type":"word5","value":-1}', "expected an unsigned integer"),
            ("fraction", top % '{"key":"a","type":"word5","value":1.5}', "expected an unsigned integer"),
            ("key too long", top % '{"key":"123456789","type":"obj"}', "at most 8 bytes"),
            ("no key", top % '{"type":"obj"}', '"key" or "keyhex"'),
            ("key in an array", '{"type":"array","value":[{"key":"a","type":"obj"}]}', 'unknown member "key"'),
            ("bad hex", top % '{"key":"a","type":"buf","hex":"ABC"}', "hexadecimal"),
            ("buf as value", top % '{"key":"a","type":"buf","value":"AB"}', 'takes its bytes in "hex"'),
            ("both value and hex", top % '{"key":"a","type":"str","value":"x","hex":"78"}', '"value" or "hex"'),
            ("length on a value", top % '{"key":"a","type":"str","value":"x","length":1}', "/value/0/length"),
            ("value on an obj", top % '{"key":"a","type":"obj","value":1}', "carries no value"),
            ("nested not an array", top % '{"key":"a","type":"array","value":{}}', "array of its entries"),
        ]
        for name, text, words in cases:
            with self.subTest(name):
                err = self.fails(1, "bundle", "pack", data=text.encode())
                self.assertIn(words, err)

    def test_files_and_usage(self):
        data = bundle(bentry(b"a", 7, struct.pack("<I", 5)))
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "in.bin")
            with open(src, "wb") as f:
                f.write(data)
            dumped = os.path.join(d, "out.json")
            self.ok("bundle", "dump", src, "-o", dumped)
            packed = os.path.join(d, "out.bin")
            self.ok("bundle", "pack", dumped, "-o", packed)
            with open(packed, "rb") as f:
                self.assertEqual(f.read(), data)
            # A failed run leaves neither the output nor a temporary file.
            failed = os.path.join(d, "failed.bin")
            self.fails(1, "bundle", "pack", "-o", failed, data=b"{}")
            self.assertEqual(sorted(os.listdir(d)), ["in.bin", "out.bin", "out.json"])
            err = self.fails(1, "bundle", "dump", os.path.join(d, "missing"))
            self.assertIn("missing: cannot open", err)
        self.fails(2, "bundle")
        self.fails(2, "bundle", "dump", "--nonsense")
        rc, out, _ = run("bundle", "dump", "--help")
        self.assertEqual(rc, 0)
        self.assertIn(b"Usage:", out)


if __name__ == "__main__":
    unittest.main()
