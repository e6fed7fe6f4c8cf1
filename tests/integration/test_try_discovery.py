"""The README's one-machine discovery recipe, run as a user runs it."""
import os
import subprocess
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.dirname(os.path.dirname(os.environ.get("QXHOST_BIN", "")))


class TryDiscovery(unittest.TestCase):
    def test_recipe_lists_both_devices(self):
        run = subprocess.run([os.path.join(ROOT, "scripts", "try-discovery"), BUILD],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        lines = run.stdout.splitlines()
        listed = lines[lines.index("devices listed by the dashboard (GET /api/devices):") + 1]
        self.assertRegex(listed, r'^\[\{.*"deviceid":"lamp-1","devname":"Kitchen lamp".*'
                                 r'"deviceid":"plug-2","devname":"Desk plug".*\}\]$')
        self.assertEqual(lines[-1], "qxhost stopped (status 0)")


if __name__ == "__main__":
    unittest.main()
