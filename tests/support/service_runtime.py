"""Running a service's `*_runtime` in a process of its own beside the scripted observer (grpcio,
under Debian's /usr/bin/python3), and the start-up cases every service shares: no observer, a
denial, another refusal, and a start that fails after the observer's permission."""

import os
import queue
import re
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEBIAN_PYTHON = "/usr/bin/python3"  # has grpcio
FAKE_OBSERVER = os.path.join(TESTS, "config", "fake_observer.py")
GRPC_CALL = os.path.join(TESTS, "config", "grpc_call.py")
BOUND = 30  # seconds any one step may take
REFUSAL = "code: 'The service is currently unavailable', message: \"observer says no\""


def run_service(name):
    return "import zuv_api_core\nzuv_api_core.%s()\nprint('RETURNED')\n" % name


def grpc_call(address, path, *args):
    """One gRPC call through Debian's grpcio: "OK <hex of the reply>" or "<CODE> <message>"."""
    out = subprocess.run([DEBIAN_PYTHON, GRPC_CALL, address, path, *args],
                         capture_output=True, text=True, timeout=BOUND).stdout
    return out.strip()


def read_line(stream, seconds):
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if ready else None


class Lines:
    """The lines of a child's stream, read on a thread of their own, so lines that arrive together
    are all seen. `seen` holds the lines taken so far; every wait is bounded."""

    def __init__(self, stream):
        self.queue = queue.SimpleQueue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.reader.start()

    def _read(self, stream):
        for line in stream:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)  # end of output

    def next(self, seconds):
        """The next line, not kept in `seen`; None at the end or after `seconds`."""
        try:
            return self.queue.get(timeout=max(0, seconds))
        except queue.Empty:
            return None

    def take(self, seconds):
        """The next line, kept in `seen`; None at the end or after `seconds`."""
        line = self.next(seconds)
        if line is not None:
            self.seen.append(line)
        return line

    def wait_for(self, done):
        """Takes lines until `done(seen)` holds: False at the end or after BOUND seconds."""
        deadline = time.monotonic() + BOUND
        while not done(self.seen):
            if self.take(deadline - time.monotonic()) is None:
                return False
        return True

    def wait(self, pattern):
        """The first line seen that matches `pattern`, waiting for it; None if none comes."""
        def found(seen):
            return next((line for line in seen if re.search(pattern, line)), None)
        return found(self.seen) if self.wait_for(found) else None


class Observer:
    """The scripted observer. `calls` holds the lines taken so far: `expect` takes the next one and
    checks it, `seen` takes lines until a call has arrived, in any order; `all_calls` and `rest`
    stop the observer and take the remaining lines, returning all of them or only those."""

    def __init__(self, mode):
        self.proc = subprocess.Popen([DEBIAN_PYTHON, FAKE_OBSERVER, mode], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.output = Lines(self.proc.stdout)
        line = self.output.next(BOUND)
        assert line == "LISTENING", line

    @property
    def calls(self):
        return self.output.seen

    def expect(self, call, seconds=BOUND):
        """Waits (bounded) for the next call line and checks it."""
        line = self.output.take(seconds)
        if line is None:
            raise AssertionError("observer did not receive " + call + "; got " + repr(self.calls))
        if line != call:
            raise AssertionError("expected " + call + ", got " + repr(self.calls))

    def seen(self, call):
        return self.output.wait_for(lambda calls: call in calls)

    def rest(self):
        """Every call line still to come, once the observer has stopped."""
        self.proc.stdin.close()
        self.proc.wait(timeout=BOUND)
        self.output.reader.join(timeout=BOUND)
        rest = []
        while (line := self.output.take(0)) is not None:
            rest.append(line)
        return rest

    def all_calls(self):
        self.rest()
        return self.calls


class ServiceProcesses:
    """For a TestCase: a temporary folder to run in (write its config.toml after setUp), the
    processes started there, killed at the end if still running, and the scripted observer."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.procs = []
        self.observer = None

    def tearDown(self):
        for proc in self.procs:  # a failed test may leave its processes running
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        if self.observer:
            self.observer.proc.kill()
            self.observer.proc.wait()
        self.dir.cleanup()

    def write_file(self, name, text, mode="w"):
        with open(os.path.join(self.dir.name, name), mode) as f:
            f.write(text)

    def spawn(self, args, **kw):
        kw.setdefault("stderr", subprocess.PIPE)
        proc = subprocess.Popen(args, cwd=self.dir.name, env=dict(os.environ, NO_COLOR="1"),
                                stdout=subprocess.PIPE, text=True, **kw)
        self.procs.append(proc)
        return proc

    def service(self, name, **kw):
        return self.spawn([sys.executable, "-c", run_service(name)], **kw)

    def finish(self, proc):
        out, err = proc.communicate(timeout=BOUND)
        return proc.returncode, out, err


class StandardStartUp(ServiceProcesses):
    """The start-up cases every service shares, for a TestCase that sets:
    NAME, the service's name with the observer ("dxl"); DISPLAY, its name in its texts ("DXL");
    NO_OBSERVER, its error text with no observer to ask; DENIED_LINES, what it logs when the
    observer denies it. A service that treats a denial otherwise overrides the denial's test."""

    NAME = DISPLAY = NO_OBSERVER = None
    DENIED_LINES = ()

    def start_service(self):
        return self.service(self.NAME + "_runtime")

    def error(self, text):
        return "RuntimeError: " + self.DISPLAY + " ошибка " + text

    def assert_start_error(self, text):
        """Starts the service, which must fail with `text`; returns its standard error."""
        code, out, err = self.finish(self.start_service())
        self.assertNotEqual(code, 0)
        self.assertNotIn("RETURNED", out)
        self.assertIn(self.error(text), err)
        return err

    def assert_failed_start(self, text):
        """The start ends in the error `text` after the permission: reported as failed, never
        as ready. Returns the service's standard error."""
        err = self.assert_start_error(text + "\n")
        self.assertTrue(self.observer.seen("NotifyFailed " + self.NAME), self.observer.calls)
        self.assertNotIn("NotifyReady " + self.NAME, self.observer.all_calls())
        return err

    def assert_taken_port_fails(self, port):
        """With [::1]:`port` held by another listener, the start fails after the permission with
        "transport error", and the log has said first which address could not be taken and why."""
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as taken:
            # Connections of an earlier test may linger in TIME_WAIT on this port.
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("::1", port))
            taken.listen()
            err = self.assert_failed_start("transport error")
        reason = "ERROR    cannot listen on [::1]:%d: Address already in use\n" % port
        self.assertIn(reason, err)
        self.assertLess(err.index(reason), err.index("ERROR    %s ошибка transport error\n" % self.DISPLAY), err)
        return err

    def test_no_observer_is_an_error_without_report(self):
        self.assert_start_error(self.NO_OBSERVER)

    def assert_denied(self):
        """Denied by the observer, the service returns None after logging DENIED_LINES and asks
        nothing more. Returns its standard error."""
        self.observer = Observer("deny")
        code, out, err = self.finish(self.start_service())
        self.assertEqual((code, out), (0, "RETURNED\n"), err)
        for line in self.DENIED_LINES:
            self.assertIn(line, err)
        self.assertEqual(self.observer.all_calls(), ["WaitForService " + self.NAME])
        return err

    def test_denied_by_the_observer(self):
        self.assert_denied()

    def test_other_refusal_is_the_error_without_report(self):
        self.observer = Observer("refuse")
        self.assert_start_error(REFUSAL + "\n")
        self.assertEqual(self.observer.all_calls(), ["WaitForService " + self.NAME])
