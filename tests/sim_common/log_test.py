"""What the camera emulator's executable writes for a person to read: its connections as they come
and go, an acknowledgement of each command once carried out (as the flight controller's has), and
the messages a connection sends beyond its first few only with --trace, so that a run of hours
keeps a small log. Runs in a network namespace with only loopback."""

import os
import re
import socket
import subprocess
import unittest

from stop_test import BOUND, TOOLS, Output, websocket_open, websocket_text

CAMSIM = os.path.join(TOOLS, "camsim", "zuv_camsim")
UNTRACED = 10  # the messages of each connection printed without --trace


class CameraLog(unittest.TestCase):
    def start(self, *args):
        """The emulator, sending no frames; (process, its output, its port)."""
        proc = subprocess.Popen([CAMSIM, "--listen", "127.0.0.1:0", "--interval", "600000", *args],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdin.close()
            proc.stdout.close()

        self.addCleanup(end)
        out = Output(proc)
        listening = out.wait_for(r"LISTENING ws://127\.0\.0\.1:(\d+)/")
        self.assertIsNotNone(listening, out.text)
        return proc, out, int(listening.group(1))

    def connect(self, out, port, number):
        client = socket.create_connection(("127.0.0.1", port), timeout=BOUND)
        self.addCleanup(client.close)
        websocket_open(client)
        self.assertIsNotNone(out.wait_for("camsim: connection %d opened\n" % number), out.text)
        return client

    def test_each_command_is_acknowledged_once_carried_out(self):
        proc, out, port = self.start()
        self.connect(out, port, 1)
        for command in ("stream off", "stream on", "answer status 404", "answer upgrade", "text hello", "image 100",
                        "nonsense", "reset"):
            with self.subTest(command=command):
                proc.stdin.write(command.encode() + b"\n")
                proc.stdin.flush()
                said = "camsim: unknown command: nonsense" if command == "nonsense" else "camsim: " + command
                self.assertIsNotNone(out.wait_for("(?m)^%s$" % re.escape(said)), out.text)
        # The reset ends the connection, and the log says so.
        self.assertIsNotNone(out.wait_for("camsim: connection 1 ended\n"), out.text)

    def test_the_messages_past_the_first_of_a_connection_are_printed_only_with_trace(self):
        for trace in (False, True):
            with self.subTest(trace=trace):
                _, out, port = self.start(*(["--trace"] if trace else []))
                sent = ["message %d" % i for i in range(UNTRACED + 5)]
                client = self.connect(out, port, 1)
                client.sendall(b"".join(websocket_text(text) for text in sent))
                client.close()  # its messages are all read before the reading ends
                self.assertIsNotNone(out.wait_for("camsim: connection 1 ended\n"), out.text)
                printed = re.findall(r"^RECV text (.*)$", out.text, re.M)
                self.assertEqual(printed, sent if trace else sent[:UNTRACED], out.text)
                self.assertEqual("camsim: connection 1: more messages; --trace prints every one" in out.text, not trace,
                                 out.text)
                # The next connection has its first messages printed again.
                client = self.connect(out, port, 2)
                client.sendall(websocket_text("again"))
                self.assertIsNotNone(out.wait_for("RECV text again\n"), out.text)


if __name__ == "__main__":
    unittest.main()
