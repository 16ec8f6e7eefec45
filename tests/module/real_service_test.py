"""A real service function of the module, end to end in a child process: it serves until Ctrl-C
and then returns None. Runs in a private network namespace (the fixed ports are free there)."""

import signal
import socket
import time
import unittest

import probe_support

OBSERVER_PORT = 50060


def accepts(port, alive, timeout=20):
    """Waits until something listens on [::1]:port; False if nothing does in time or `alive()`
    turns false first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and alive():
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.settimeout(1)
            if s.connect_ex(("::1", port)) == 0:
                return True
        time.sleep(0.05)  # the next attempt; the listener is what is awaited
    return False


class RealService(unittest.TestCase):
    def test_observer_serves_until_ctrl_c(self):
        child = probe_support.Child(
            "import threading, zuv_api_core as m\n"
            "try:\n"
            "    m.observer_runtime()\n"
            "    print('returned')\n"
            "except RuntimeError as e:\n"
            "    print('error', e)\n"
        )
        if not accepts(OBSERVER_PORT, lambda: child.proc.poll() is None):
            status, out, err = child.finish()
            if "not available in this build" in out:
                self.skipTest("the observer is not built yet")
            self.fail(f"observer never listened: {status} {out!r} {err!r}")
        child.proc.send_signal(signal.SIGINT)
        status, out, err = child.finish()
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "returned\n")
        self.assertIn("OBSERVER получен сигнал SIGINT, graceful shutdown...\n", err)


if __name__ == "__main__":
    unittest.main()
