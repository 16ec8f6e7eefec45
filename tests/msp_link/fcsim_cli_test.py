"""The simulator's executable: started the documented way, it answers MSP on loopback and can be
scripted from its command line and from standard input."""

import os
import re
import select
import signal
import socket
import subprocess
import time
import unittest

from service_runtime import BOUND

BINARY = os.path.join(os.environ["ZUV_BINARY_DIR"], "tools", "fcsim", "zuv_fcsim")


def v1_request(code):
    return bytes([0x24, 0x4D, 0x3C, 0, code, code])


def read_frame(sock, deadline=BOUND):
    """Reads one MSP v1 frame (not jumbo): returns (direction, code, payload, checksum_ok)."""
    data = b""
    end = time.monotonic() + deadline
    while True:
        if len(data) >= 5 and len(data) >= 6 + data[3]:
            n = data[3]
            body = data[3:5 + n]
            checksum = 0
            for b in body:
                checksum ^= b
            return chr(data[2]), data[4], data[5:5 + n], checksum == data[5 + n]
        left = end - time.monotonic()
        if left <= 0:
            raise TimeoutError("no complete frame")
        sock.settimeout(left)
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk


class FcSimExecutable(unittest.TestCase):
    def start(self, *args):
        proc = subprocess.Popen([BINARY, "--tcp", "127.0.0.1:0", "--stdin", *args],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=BOUND)
            proc.stdin.close()
            proc.stdout.close()

        self.addCleanup(stop)
        self.proc = proc
        line = self.line()
        port = int(re.search(r"port (\d+)", line).group(1))
        sock = socket.create_connection(("127.0.0.1", port), timeout=BOUND)
        self.addCleanup(sock.close)
        return sock

    def line(self, bound=BOUND):
        ready, _, _ = select.select([self.proc.stdout], [], [], bound)
        self.assertTrue(ready, "no output from the simulator")
        return self.proc.stdout.readline()

    def test_answers_and_obeys_scripts(self):
        sock = self.start("--script", "101:error")
        sock.sendall(v1_request(108))
        direction, code, payload, ok = read_frame(sock)
        self.assertEqual((direction, code, len(payload), ok), (">", 108, 6, True))

        sock.sendall(v1_request(101))
        direction, code, payload, ok = read_frame(sock)
        self.assertEqual((direction, code, ok), ("!", 101, True))

        self.proc.stdin.write("108:payload=0102ff\n")
        self.proc.stdin.flush()
        self.assertIn("scripted 108:payload=0102ff", self.line())
        sock.sendall(v1_request(108))
        self.assertEqual(read_frame(sock)[2], bytes([1, 2, 0xFF]))

        self.proc.stdin.write("108:nonsense\n")
        self.proc.stdin.flush()
        self.assertIn("rejected", self.line())

    def test_pseudo_terminal_and_clean_stop(self):
        proc = subprocess.Popen([BINARY, "--pty"], stdout=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([proc.stdout], [], [], BOUND)
            self.assertTrue(ready)
            path = re.search(r"serial port (\S+)", proc.stdout.readline()).group(1)
            self.assertTrue(os.path.exists(path))
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=BOUND), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=BOUND)
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
