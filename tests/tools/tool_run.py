"""Runs the quendal tool for the tests: the tool's path comes from the
environment variable QUENDAL_TOOL, set by CTest."""

import os
import subprocess
import unittest

TOOL = os.environ.get("QUENDAL_TOOL", "")


def run(*args, data=b"", env=None):
    """Runs the tool with args and data on standard input; returns
    (exit code, standard output bytes, standard error text)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    p = subprocess.run([TOOL, *args], input=data, capture_output=True, env=full_env, timeout=120)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


class ToolTest(unittest.TestCase):
    def setUp(self):
        if not TOOL or not os.access(TOOL, os.X_OK):
            self.fail("QUENDAL_TOOL does not name the tool: %r" % TOOL)

    def ok(self, *args, data=b"", env=None):
        """Runs the tool, which must succeed quietly; returns its output."""
        rc, out, err = run(*args, data=data, env=env)
        self.assertEqual(rc, 0, "quendal %s failed: %s" % (" ".join(args), err))
        self.assertEqual(err, "", "quendal %s wrote to standard error" % " ".join(args))
        return out

    def fails(self, code, *args, data=b"", env=None):
        """Runs the tool, which must exit with code and one line on standard
        error, and write nothing on standard output; returns that line."""
        rc, out, err = run(*args, data=data, env=env)
        self.assertEqual(rc, code, "quendal %s: exit %d, stderr %r" % (" ".join(args), rc, err))
        self.assertEqual(out, b"", "quendal %s wrote output on failure" % " ".join(args))
        self.assertTrue(err.endswith("\n") and err.count("\n") == 1, "not one line: %r" % err)
        self.assertTrue(err.startswith("quendal "), err)
        return err.rstrip("\n")
