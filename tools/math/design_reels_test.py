#!/usr/bin/env python3
"""Tests of design_reels.py with the built kz4-math (its path in the environment as KZ4_MATH)."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
DESIGNER = HERE / "design_reels.py"
CONFIG = HERE.parent.parent / "config" / "kz4"


def design(target, out):
    return subprocess.run([sys.executable, str(DESIGNER), "--tool", os.environ["KZ4_MATH"],
                           "--target", target, "--out", str(out)], capture_output=True, text=True)


class DesignReels(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_rebuilds_every_shipped_set_byte_for_byte(self):
        for target, name in (("0.90", "rtp_90.json"), ("0.92", "rtp_92.json"),
                             ("0.94", "rtp_94.json"), ("0.96", "rtp_96.json")):
            with self.subTest(name):
                out = pathlib.Path(self.dir.name) / name
                run = design(target, out)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(out.read_bytes(), (CONFIG / name).read_bytes())

    def test_refuses_a_target_out_of_reach_and_writes_nothing(self):
        cases = (
            ("0.50", "not above the base game's RTP alone"),
            ("0.585", "not above the base game's RTP alone"),
            ("0.80", "out of the range the wild-multiplier tables reach"),
            ("0.975", "out of the range the wild-multiplier tables reach"),
            ("92", "not an RTP fraction"),
            ("nan", "not an RTP fraction"),
        )
        for target, reason in cases:
            with self.subTest(target):
                out = pathlib.Path(self.dir.name) / "refused.json"
                run = design(target, out)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(reason, run.stderr)
                self.assertFalse(out.exists())
                self.assertFalse(pathlib.Path(str(out) + ".tmp").exists())


if __name__ == "__main__":
    unittest.main()
