"""Running a service's `*_runtime` in a process of its own beside the scripted observer (grpcio,
under Debian's /usr/bin/python3), and the start-up cases every service shares: no observer, a
denial, another refusal, and a start that fails after the observer's permission."""

import os
import queue
import select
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


def read_line(stream, seconds):
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if ready else None


class Observer:
    """The scripted observer. Its lines are read on a thread of their own, so lines that arrive
    together are all seen. `calls` holds the lines taken so far: `expect` takes the next one and
    checks it, `seen` takes lines until a call has arrived, in any order; `all_calls` and `rest`
    stop the observer and take the remaining lines, returning all of them or only those."""

    def __init__(self, mode):
        self.proc = subprocess.Popen([DEBIAN_PYTHON, FAKE_OBSERVER, mode], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.lines = queue.SimpleQueue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.calls = []
        line = self._next(BOUND)
        assert line == "LISTENING", line

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)  # end of output

    def _next(self, seconds):
        try:
            return self.lines.get(timeout=max(0, seconds))
        except queue.Empty:
            return None

    def expect(self, call, seconds=BOUND):
        """Waits (bounded) for the next call line and checks it."""
        line = self._next(seconds)
        if line is None:
            raise AssertionError("observer did not receive " + call + "; got " + repr(self.calls))
        self.calls.append(line)
        if line != call:
            raise AssertionError("expected " + call + ", got " + repr(self.calls))

    def seen(self, call):
        deadline = time.monotonic() + BOUND
        while call not in self.calls:
            line = self._next(deadline - time.monotonic())
            if line is None:
                return False
            self.calls.append(line)
        return True

    def rest(self):
        """Every call line still to come, once the observer has stopped."""
        self.proc.stdin.close()
        self.proc.wait(timeout=BOUND)
        self.reader.join(timeout=BOUND)
        rest = []
        while (line := self._next(0)) is not None:
            rest.append(line)
        self.calls += rest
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
