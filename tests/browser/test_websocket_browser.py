"""Chromium's WebSocket against a qxhost server that speaks it: handshake,
1,000 messages in order, text and binary (binary that is valid UTF-8
included), 1 MiB, a close code, a push, a subprotocol chosen from
["x", "chat"], a binary push, and a tab left open across many ping intervals
(shortened by the test knob)."""
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "websocket"))
from ws_scripts import PORT, TestCase, start  # noqa: E402
from harness import BROWSER_NODE  # noqa: E402

PING_MS = 500
LONG_MS = 20 * PING_MS


class WebSocketInChromium(TestCase):
    def test_scenarios(self):
        self.require_node_module(BROWSER_NODE, "playwright-core")
        qx = start(self, env={"QXHOST_TEST_WS_PING_MS": str(PING_MS)})
        env = dict(os.environ)
        if os.geteuid() == 0:
            env["QX_CHROMIUM_NO_SANDBOX"] = "1"
        result = subprocess.run(["node", os.path.join(HERE, "websocket.mjs"), "http://127.0.0.1:%d/page" % PORT,
                                 str(LONG_MS)], capture_output=True, text=True, timeout=120, env=env, cwd=HERE)
        lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
        self.assertTrue(lines, result.stdout + result.stderr + repr(qx.output))
        out = json.loads(lines[-1])
        for name in ("handshake", "echo1000", "textAndBinary", "oneMiB", "closeCode", "push", "subprotocol", "pushBinary",
                     "longLived"):
            with self.subTest(name):
                self.assertIn(name, out)
                self.assertNotIsInstance(out[name], dict, out[name])


if __name__ == "__main__":
    unittest.main()
