"""observer_runtime refusing to start on a taken port (serving until Ctrl-C is covered with the
module's tests). Runs in a network namespace of its own."""

import os
import socket
import subprocess
import sys
import tempfile
import unittest

OBSERVER = ("::1", 50060)


class ObserverRuntime(unittest.TestCase):
    def test_a_taken_port_raises_transport_error(self):
        code = (
            "import zuv_api_core\n"
            "try:\n"
            "    zuv_api_core.observer_runtime()\n"
            "except RuntimeError as e:\n"
            "    print(e.args[0])\n"
        )
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as holder, tempfile.TemporaryDirectory() as cwd:
            holder.bind(OBSERVER)
            holder.listen()
            done = subprocess.run(
                [sys.executable, "-c", code],
                cwd=cwd,
                env=dict(os.environ, NO_COLOR="1"),
                capture_output=True,
                text=True,
                timeout=30,
            )
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "OBSERVER ошибка transport error\n")
        self.assertIn("OBSERVER ошибка transport error\n", done.stderr)


if __name__ == "__main__":
    unittest.main()
