"""The simulators' executables end on SIGTERM with their tracing on, while a client is connected
and has requests in flight, and standard input stays open; and those that take commands on
standard input end cleanly on SIGTERM while command lines keep arriving; and each says which
address it cannot take and ends with a failure when its port is taken. Runs in a network
namespace with only loopback."""

import base64
import os
import re
import select
import signal
import socket
import subprocess
import threading
import time
import unittest

TOOLS = os.path.join(os.environ["ZUV_BINARY_DIR"], "tools")
BOUND = 30.0  # seconds for any one step, on a loaded machine


def esp32_request():
    return bytes([2, 2, 0, 0])  # read pin 2


def msp_request():
    return bytes([0x24, 0x4D, 0x3C, 0, 108, 108])  # MSP v1 attitude


def websocket_text(text):
    """A masked client text frame (short payload)."""
    mask = os.urandom(4)
    data = text.encode()
    return bytes([0x81, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def websocket_open(sock):
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())


# (name, command line, what the client sends first, the line that shows it was traced, what it
# then keeps sending)
SIMULATORS = (
    ("esp32sim", ["esp32sim/zuv_esp32sim", "--tcp", "127.0.0.1:0", "--pin", "2=4660", "--trace"],
     lambda s: s.sendall(esp32_request()), "esp32sim: connection 1 request 1: 02 02 00 00", esp32_request),
    ("fcsim", ["fcsim/zuv_fcsim", "--tcp", "127.0.0.1:0", "--stdin", "--dxl", "1:button", "--trace"],
     lambda s: s.sendall(msp_request()), "fcsim: rx v1 '<' code=108 flags=0 len=0", msp_request),
    ("camsim", ["camsim/zuv_camsim", "--listen", "127.0.0.1:0", "--interval", "5", "--trace"],
     lambda s: (websocket_open(s), s.sendall(websocket_text("hello"))), "RECV text hello",
     lambda: websocket_text("again")),
)


def end_by_sigterm(proc):
    """Sends SIGTERM: the exit status, or None while it still runs BOUND seconds later."""
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout=BOUND)
    except subprocess.TimeoutExpired:
        return None


class Output:
    """What a process prints on standard output, read as it comes (bounded waits)."""

    def __init__(self, proc):
        self.proc = proc
        self.text = ""

    def wait_for(self, pattern, seconds=BOUND):
        """The first match of `pattern` in everything printed so far, waiting for it if need be."""
        deadline = time.monotonic() + seconds
        while True:
            found = re.search(pattern, self.text)
            if found:
                return found
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.text += chunk.decode(errors="replace")

    def rest(self):
        while select.select([self.proc.stdout], [], [], 0)[0]:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                break
            self.text += chunk.decode(errors="replace")


class SimulatorsStopOnSigterm(unittest.TestCase):
    def test_each_simulator_ends_on_sigterm_while_it_traces_a_busy_client(self):
        for name, args, first, traced, more in SIMULATORS:
            with self.subTest(simulator=name):
                self.check(args, first, traced, more)

    def check(self, args, first, traced, more):
        # Standard input stays open and silent, as scripts/run's named pipes leave it.
        proc = subprocess.Popen([os.path.join(TOOLS, args[0])] + args[1:], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out = Output(proc)
            listening = out.wait_for(r"\(port (\d+)\)|ws://127\.0\.0\.1:(\d+)")
            self.assertIsNotNone(listening, out.text)
            port = int(listening.group(1) or listening.group(2))
            with socket.create_connection(("127.0.0.1", port), timeout=BOUND) as client:
                first(client)
                self.assertIsNotNone(out.wait_for(re.escape(traced)), out.text)
                # Requests still arriving and being traced when the signal comes.
                for _ in range(20):
                    client.sendall(more())
                status = end_by_sigterm(proc)
                self.assertIsNotNone(status, "%s still runs %.0f s after SIGTERM" % (args[0], BOUND))
            out.rest()
            self.assertEqual(status, 0, out.text + proc.stderr.read().decode(errors="replace"))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdin.close()
            proc.stdout.close()
            proc.stderr.close()


# (name, command line, the line that shows it listens, a block of command lines for standard
# input, what one of them prints once carried out)
COMMANDED = (
    ("fcsim", ["fcsim/zuv_fcsim", "--tcp", "127.0.0.1:0", "--stdin"], "fcsim: listening on",
     b"".join(b"%d:delay=1,times=3\n" % code for code in range(100, 150)) + b"clear\n", "fcsim: cleared"),
    ("camsim", ["camsim/zuv_camsim", "--listen", "127.0.0.1:0", "--interval", "5"], "LISTENING",
     b"stream on\nanswer upgrade\ntext hello\nimage 100\nanswer status 404\nnonsense\n" * 20,
     "unknown command: nonsense"),
)
# A simulator that lets its command thread run on past its end crashes in most rounds; one
# round could miss the moment.
ROUNDS = 5


class Drained:
    """Everything a process writes on one stream, read as it comes on a thread of its own, so that
    the process never waits for its reader."""

    def __init__(self, stream):
        self.text = ""
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.reader.start()

    def _read(self, stream):
        while chunk := os.read(stream.fileno(), 65536):
            with self.changed:
                self.text += chunk.decode(errors="replace")
                self.changed.notify_all()

    def wait_for(self, text):
        with self.changed:
            return self.changed.wait_for(lambda: text in self.text, timeout=BOUND)


class Feeder:
    """Writes `block` to a process's standard input again and again until stopped or the process
    has gone; at most `limit` times."""

    def __init__(self, stdin, block, limit=20000):
        self.stop = threading.Event()
        self.writer = threading.Thread(target=self._write, args=(stdin, block, limit), daemon=True)
        self.writer.start()

    def _write(self, stdin, block, limit):
        try:
            for _ in range(limit):
                if self.stop.is_set():
                    return
                stdin.write(block)
                stdin.flush()
        except OSError:  # the process has ended
            pass

    def end(self):
        self.stop.set()
        self.writer.join(timeout=BOUND)


class CommandedSimulatorsStopOnSigterm(unittest.TestCase):
    def test_each_ends_cleanly_on_sigterm_while_command_lines_keep_coming(self):
        for name, args, listening, block, carried_out in COMMANDED:
            for attempt in range(ROUNDS):
                with self.subTest(simulator=name, round=attempt):
                    self.check(args, listening, block, carried_out)

    def check(self, args, listening, block, carried_out):
        proc = subprocess.Popen([os.path.join(TOOLS, args[0])] + args[1:], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        feeder = None
        try:
            out = Drained(proc.stdout)
            self.assertTrue(out.wait_for(listening), out.text)
            feeder = Feeder(proc.stdin, block)
            self.assertTrue(out.wait_for(carried_out), out.text[-2000:])
            # Command lines still arriving and being carried out when the signal comes.
            status = end_by_sigterm(proc)
            self.assertIsNotNone(status, "%s still runs %.0f s after SIGTERM" % (args[0], BOUND))
            out.reader.join(timeout=BOUND)
            self.assertEqual(status, 0, out.text[-2000:])
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            if feeder:
                feeder.end()
            for stream in (proc.stdin, proc.stdout):
                try:
                    stream.close()
                except OSError:  # what was left unwritten has nowhere to go
                    pass


# (name, how to ask for an address)
ADDRESSED = (("esp32sim/zuv_esp32sim", "--tcp"), ("fcsim/zuv_fcsim", "--tcp"), ("camsim/zuv_camsim", "--listen"))


class SimulatorsOnATakenPort(unittest.TestCase):
    def test_each_says_which_address_it_cannot_take_and_ends_with_a_failure(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            address = "127.0.0.1:%d" % taken.getsockname()[1]
            for program, option in ADDRESSED:
                with self.subTest(simulator=program):
                    done = subprocess.run([os.path.join(TOOLS, program), option, address],
                                          stdin=subprocess.DEVNULL, capture_output=True, timeout=BOUND)
                    # An exit status, not a signal: a thrown error once aborted the camera.
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(b"cannot listen on %s: Address already in use\n" % address.encode(), done.stderr)


if __name__ == "__main__":
    unittest.main()
