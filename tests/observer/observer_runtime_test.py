"""observer_runtime as the launcher runs it: serving on [::1]:50060, stopped by Ctrl-C, and
refusing to start on a taken port. Runs in a network namespace of its own."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

OBSERVER = ("::1", 50060)


def child(code):
    env = dict(os.environ, NO_COLOR="1")
    cwd = tempfile.mkdtemp()
    return subprocess.Popen(
        [sys.executable, "-c", code], cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


def listening(address, timeout=20):
    """True once something accepts connections on the address; bounded in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.settimeout(1)
            if s.connect_ex(address) == 0:
                return True
        time.sleep(0.02)
    return False


class ObserverRuntime(unittest.TestCase):
    def test_serves_until_ctrl_c_and_returns_none(self):
        proc = child("import zuv_api_core\nprint(repr(zuv_api_core.observer_runtime()))\n")
        try:
            self.assertTrue(listening(OBSERVER), "the observer never listened on [::1]:50060")
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out, "None\n")
        self.assertIn("OBSERVER получен сигнал SIGINT, graceful shutdown...\n", err)

    def test_a_taken_port_raises_transport_error(self):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as holder:
            holder.bind(OBSERVER)
            holder.listen()
            proc = child(
                "import zuv_api_core\n"
                "try:\n"
                "    zuv_api_core.observer_runtime()\n"
                "except RuntimeError as e:\n"
                "    print(e.args[0])\n"
            )
            out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out, "OBSERVER ошибка transport error\n")
        self.assertIn("OBSERVER ошибка transport error\n", err)


if __name__ == "__main__":
    unittest.main()
