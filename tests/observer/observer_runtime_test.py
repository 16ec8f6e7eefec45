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
            # Nothing here may reach the drone's LAN address: every link points at loopback.
            with open(os.path.join(cwd, "config.toml"), "w") as f:
                f.write('[logger]\nlog_level = "debug"\n[msp]\nip = "127.0.0.1"\n[gpio]\naddress = "127.0.0.1"\n')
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
        lines = [line.split(" ", 1)[1] for line in done.stderr.splitlines()]
        # The address is logged before it is bound, so also when binding fails; then the address
        # and the system's reason, then the error, whose text says neither.
        self.assertEqual(
            lines,
            [
                "DEBUG    Observer gRPC server listening on [::1]:50060",
                "ERROR    cannot listen on [::1]:50060: Address already in use",
                "ERROR    OBSERVER ошибка transport error",
            ],
        )


if __name__ == "__main__":
    unittest.main()
