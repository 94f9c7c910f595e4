"""quendal tea encrypt and decrypt against a reference of the cipher written
here from its description (16-cycle TEA, the padded message, both chaining
modes), and the handling of keys."""

import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_run import ToolTest, run  # noqa: E402

M = 0xFFFFFFFF
DELTA = 0x9E3779B9
KEY_HEX = "0123456789ABCDEFFEDCBA9876543210"
KEY = bytes.fromhex(KEY_HEX)


def encrypt_block(block, key):
    y, z = struct.unpack(">II", block)
    k0, k1, k2, k3 = struct.unpack(">IIII", key)
    s = 0
    for _ in range(16):
        s = (s + DELTA) & M
        y = (y + ((((z << 4) + k0) ^ (z + s) ^ ((z >> 5) + k1)))) & M
        z = (z + ((((y << 4) + k2) ^ (y + s) ^ ((y >> 5) + k3)))) & M
    return struct.pack(">II", y, z)


def decrypt_block(block, key):
    y, z = struct.unpack(">II", block)
    k0, k1, k2, k3 = struct.unpack(">IIII", key)
    s = (DELTA * 16) & M
    for _ in range(16):
        z = (z - ((((y << 4) + k2) ^ (y + s) ^ ((y >> 5) + k3)))) & M
        y = (y - ((((z << 4) + k0) ^ (z + s) ^ ((z >> 5) + k1)))) & M
        s = (s - DELTA) & M
    return struct.pack(">II", y, z)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def padded(message, random_bytes):
    p = (8 - (len(message) + 10) % 8) % 8
    head = bytes([(random_bytes[0] & 0xF8) | p])
    return head + random_bytes[1:1 + p + 2] + message + b"\0" * 7


def encrypt(message, key, mode, random_bytes):
    plain = padded(message, random_bytes)
    out, c_prev, x_prev = b"", b"\0" * 8, b"\0" * 8
    for i in range(0, len(plain), 8):
        x = xor(plain[i:i + 8], c_prev)
        c = encrypt_block(x, key) if mode == 1 else xor(encrypt_block(x, key), x_prev)
        out += c
        c_prev, x_prev = c, x
    return out


def decrypt(cipher, key, mode):
    """The message, or None when the ciphertext does not check out."""
    if len(cipher) < 16 or len(cipher) % 8:
        return None
    plain, c_prev, x_prev = b"", b"\0" * 8, b"\0" * 8
    for i in range(0, len(cipher), 8):
        c = cipher[i:i + 8]
        x = decrypt_block(c if mode == 1 else xor(c, x_prev), key)
        plain += xor(x, c_prev)
        c_prev, x_prev = c, x
    p = plain[0] & 7
    if plain[-7:] != b"\0" * 7:
        return None
    return plain[1 + p + 2:-7]


MESSAGES = [b"", b"a", b"sixsix", b"seven!!", b"fourteen bytes", b"fifteen bytes!!", bytes(range(256)) * 3]


class TeaTest(ToolTest):
    def test_decrypts_reference_ciphertexts(self):
        rnd = bytes([0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99])
        for mode in (1, 2):
            for message in MESSAGES:
                with self.subTest(mode=mode, length=len(message)):
                    cipher = encrypt(message, KEY, mode, rnd)
                    self.assertEqual(decrypt(cipher, KEY, mode), message)  # the reference itself
                    rc, out, err = run("tea", "decrypt", "-k", KEY_HEX, "--mode", str(mode), data=cipher)
                    self.assertEqual((rc, out), (0, message), err)
                    # Mode 1 cannot tell a damaged message: it says so every time.
                    self.assertEqual(err.count("\n"), 1 if mode == 1 else 0, err)

    def test_encrypts_what_the_reference_decrypts(self):
        for mode in (1, 2):
            for message in MESSAGES:
                with self.subTest(mode=mode, length=len(message)):
                    cipher = self.ok("tea", "encrypt", "-k", KEY_HEX, "--mode", str(mode), data=message)
                    self.assertEqual(len(cipher), len(message) + 10 + (8 - (len(message) + 10) % 8) % 8)
                    self.assertEqual(decrypt(cipher, KEY, mode), message)
        # The second mode is the default; the padding is random.
        a = self.ok("tea", "encrypt", "-k", KEY_HEX, data=b"same message")
        b = self.ok("tea", "encrypt", "-k", KEY_HEX, data=b"same message")
        self.assertNotEqual(a, b)
        self.assertEqual(decrypt(a, KEY, 2), b"same message")
        self.assertEqual(decrypt(b, KEY, 2), b"same message")

    def test_refuses_what_does_not_check_out(self):
        cipher = encrypt(b"a message of some length", KEY, 2, bytes(range(10)))
        other_key = "0123456789ABCDEFFEDCBA9876543211"
        damaged = cipher[:-1] + bytes([cipher[-1] ^ 1])
        cases = [
            ("wrong key", ["-k", other_key], cipher, "does not check out"),
            ("wrong mode", ["-k", KEY_HEX, "--mode", "1"], cipher, "does not check out"),
            ("damaged", ["-k", KEY_HEX], damaged, "does not check out"),
            ("8 bytes", ["-k", KEY_HEX], cipher[:8], "8 bytes is not a ciphertext"),
            ("15 bytes", ["-k", KEY_HEX], cipher[:15], "15 bytes is not a ciphertext"),
            ("20 bytes", ["-k", KEY_HEX], cipher[:20], "20 bytes is not a ciphertext"),
            ("empty", ["-k", KEY_HEX], b"", "0 bytes is not a ciphertext"),
        ]
        for name, args, data, words in cases:
            with self.subTest(name):
                err = self.fails(1, "tea", "decrypt", *args, data=data)
                self.assertIn(words, err)

    def test_mode_1_warns_that_it_cannot_see_damage(self):
        message = b"a message long enough for several blocks of eight bytes"
        cipher = encrypt(message, KEY, 1, bytes(range(10)))
        cases = [
            # name, ciphertext, exit code: a damaged middle block passes the
            # padding, a damaged last block does not.
            ("intact", cipher, 0),
            ("a damaged middle block", cipher[:16] + bytes([cipher[16] ^ 1]) + cipher[17:], 0),
            ("a damaged padding", cipher[:-8] + bytes(8), 1),
        ]
        for name, data, code in cases:
            with self.subTest(name):
                rc, out, err = run("tea", "decrypt", "-k", KEY_HEX, "--mode", "1", data=data)
                self.assertEqual(rc, code, err)
                self.assertEqual(err.count("\n"), 1, err)
                if code == 0:
                    self.assertIn("warning: standard input: mode 1 has no check", err)
                    self.assertEqual(out == message, name == "intact")
                else:
                    self.assertIn("does not check out", err)
        rc, out, err = run("tea", "decrypt", "--help")
        self.assertIn("no check", " ".join(out.decode().split()))

    def test_key_sources_and_key_errors(self):
        cipher = encrypt(b"key test", KEY, 2, bytes(range(10)))
        with tempfile.TemporaryDirectory() as d:
            key_file = os.path.join(d, "key")
            with open(key_file, "w") as f:
                f.write(KEY_HEX.lower() + "\n")
            self.assertEqual(self.ok("tea", "decrypt", "--key-file", key_file, data=cipher), b"key test")
            env = {"QUENDAL_TEA_KEY": KEY_HEX}
            self.assertEqual(self.ok("tea", "decrypt", data=cipher, env=env), b"key test")
            # -k comes before the environment.
            self.fails(1, "tea", "decrypt", "-k", "00" * 16, data=cipher, env=env)
            self.fails(2, "tea", "decrypt", "-k", KEY_HEX, "--key-file", key_file, data=cipher)
            err = self.fails(1, "tea", "decrypt", "--key-file", os.path.join(d, "none"), data=cipher)
            self.assertIn("cannot open", err)
        secret = "0123456789abcdef0123456789abcdeX"
        cases = [["-k", secret], ["-k", secret[:-1]], ["-k", secret + "00"], ["-k", ""], ["--mode", "3", "-k", secret]]
        for args in cases:
            with self.subTest(args=args):
                err = self.fails(2, "tea", "encrypt", *args, data=b"x")
                self.assertNotIn(secret[:30], err)
        err = self.fails(2, "tea", "encrypt", data=b"x", env={"QUENDAL_TEA_KEY": ""})
        self.assertIn("QUENDAL_TEA_KEY", err)
        # A key typed without -k is not repeated either.
        rc, out, err = run("tea", "encrypt", "-k", KEY_HEX, "extra", secret, data=b"x")
        self.assertEqual(rc, 2)
        self.assertNotIn(secret[:30], err)
        self.assertNotIn(KEY_HEX, err)


if __name__ == "__main__":
    unittest.main()
