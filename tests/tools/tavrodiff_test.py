#!/usr/bin/python3
"""tavrodiff for Windows (the x86_64 build's tavrodiff.exe, under Wine) makes
the same patch as tavrodiff for Linux from the same files, byte for byte, so
that a vendor who packages on Windows builds the same deltas; both refuse a
command line they cannot read, and a file they cannot read, alike.

    tavrodiff_test.py LINUX_TAVRODIFF WINDOWS_TAVRODIFF.exe WINE_RUN
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

LINUX, WINDOWS, WINE_RUN = sys.argv[1:4]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from zip_fixtures import moved_calls_program as program  # noqa: E402


def noise(seed, size):
    return random.Random(seed).randbytes(size)


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class SameOnBoth(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tavrodiff_test.")

    def tearDown(self):
        shutil.rmtree(self.work)

    def run_both(self, *names):
        """Each tool's exit code and patch (None when it wrote none), with the
        files named below the work folder."""
        results = []
        for tool, path in ((LINUX, os.path.join), (WINDOWS, lambda *p: winpath(os.path.join(*p)))):
            command = ([tool] if tool == LINUX else ["bash", WINE_RUN, tool]) + \
                [path(self.work, n) for n in names[:-1]] + [path(self.work, names[-1] + tool[-4:])]
            done = subprocess.run(command, capture_output=True)
            patch = os.path.join(self.work, names[-1] + tool[-4:])
            data = None
            if os.path.exists(patch):
                with open(patch, "rb") as f:
                    data = f.read()
            results.append((done.returncode, data))
        return results

    def test_the_same_patch_from_the_same_files(self):
        pairs = {
            "moved calls": (program(1, b""), program(1, noise(2, 300))),
            "nothing in common": (noise(3, 5000), noise(4, 7000)),
            "no old file": (b"", noise(5, 100)),
            "no new file": (noise(6, 100), b""),
            "runs of zeros": (bytes(70000) + noise(7, 1000) + bytes(1000), bytes(50000) + noise(7, 1000)),
        }
        for what, (old, new) in pairs.items():
            with self.subTest(what):
                for name, data in (("old", old), ("new", new)):
                    with open(os.path.join(self.work, name), "wb") as f:
                        f.write(data)
                linux, windows = self.run_both("old", "new", "patch")
                self.assertEqual(linux[0], 0)
                self.assertEqual(windows, linux)

    def test_both_refuse_alike(self):
        with open(os.path.join(self.work, "old"), "wb") as f:
            f.write(b"old")
        (linux, _), (windows, _) = self.run_both("missing", "old", "patch")
        self.assertEqual((linux, windows), (1, 1))
        for arguments in ([], ["a", "b"], ["--level", "a", "b"]):
            codes = [subprocess.run(command + arguments, capture_output=True).returncode
                     for command in ([LINUX], ["bash", WINE_RUN, WINDOWS])]
            self.assertEqual(codes, [2, 2], arguments)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
