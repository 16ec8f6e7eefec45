"""msp_runtime from start to end, each run in a process of its own beside a scripted observer
(grpcio, under Debian's /usr/bin/python3): the observer missing, refusing or denying, no
configuration service, and a full run with the configuration service and the simulated flight
controller. Runs in a network namespace with only loopback, so the fixed ports are free."""

import os
import queue
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
DEBIAN_PYTHON = "/usr/bin/python3"  # has grpcio
FAKE_OBSERVER = os.path.join(TESTS, "config", "fake_observer.py")
GRPC_CALL = os.path.join(TESTS, "config", "grpc_call.py")
FCSIM = os.path.join(os.environ.get("ZUV_BINARY_DIR", ""), "tools", "fcsim", "zuv_fcsim")
BOUND = 30  # seconds any one step may take


def run_service(name):
    return "import zuv_api_core\nzuv_api_core.%s()\nprint('RETURNED')\n" % name


def read_line(stream, seconds):
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if ready else None


class Observer:
    """The scripted observer. Its lines are read on a thread of their own, so lines that arrive
    together are all seen; `seen` waits (bounded) until a call has arrived, in any order."""

    def __init__(self, mode):
        self.proc = subprocess.Popen([DEBIAN_PYTHON, FAKE_OBSERVER, mode], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.lines = queue.SimpleQueue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.lines.get(timeout=BOUND) == "LISTENING"
        self.calls = []

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def seen(self, call):
        deadline = time.monotonic() + BOUND
        while call not in self.calls:
            try:
                line = self.lines.get(timeout=max(0, deadline - time.monotonic()))
            except queue.Empty:
                return False
            if line is None:
                return False
            self.calls.append(line)
        return True

    def all_calls(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=BOUND)
        while (line := self.lines.get(timeout=BOUND)) is not None:
            self.calls.append(line)
        return self.calls


def call_msp(method):
    """One call to MspService with an empty request: "OK <hex>" or "<CODE> <message>"."""
    out = subprocess.run([DEBIAN_PYTHON, GRPC_CALL, "[::1]:50051", "/zuv.msp.MspService/" + method],
                         capture_output=True, text=True, timeout=BOUND).stdout
    return out.strip()


class ServiceProcesses:
    """For a TestCase: a temporary folder to run in (write its config.toml after setUp), the
    processes started there, killed at the end if still running, and the scripted observer."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.procs = []
        self.observer = None

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        if self.observer:
            self.observer.proc.kill()
            self.observer.proc.wait()
        self.dir.cleanup()

    def spawn(self, args, **kw):
        proc = subprocess.Popen(args, cwd=self.dir.name, env=dict(os.environ, NO_COLOR="1"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
        self.procs.append(proc)
        return proc

    def service(self, name):
        return self.spawn([sys.executable, "-c", run_service(name)])

    def finish(self, proc):
        out, err = proc.communicate(timeout=BOUND)
        return proc.returncode, out, err


class MspRuntime(ServiceProcesses, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.write_config(port=9)  # loopback only, whatever a test does

    def write_config(self, port):
        with open(os.path.join(self.dir.name, "config.toml"), "w") as f:
            f.write('[msp]\ntransport = "tcp"\nip = "127.0.0.1"\nport = %d\n'
                    '[gpio]\naddress = "127.0.0.1"\n[vision.camera]\nurl = "ws://127.0.0.1:9/"\n' % port)

    def test_no_observer_is_an_error(self):
        code, out, err = self.finish(self.service("msp_runtime"))
        self.assertNotEqual(code, 0)
        self.assertIn("RuntimeError: MSP ошибка ", err)
        self.assertNotIn("RETURNED", out)

    def test_denied_returns_none(self):
        self.observer = Observer("deny")
        code, out, err = self.finish(self.service("msp_runtime"))
        self.assertEqual((code, out), (0, "RETURNED\n"), err)
        self.assertEqual(self.observer.all_calls(), ["WaitForService msp"])

    def test_other_refusal_is_the_error_without_report(self):
        self.observer = Observer("refuse")
        code, out, err = self.finish(self.service("msp_runtime"))
        self.assertNotEqual(code, 0)
        self.assertIn("RuntimeError: MSP ошибка code: 'The service is currently unavailable', "
                      "message: \"observer says no\"", err)
        self.assertEqual(self.observer.all_calls(), ["WaitForService msp"])

    def test_no_configuration_service_is_reported(self):
        self.observer = Observer("permit")
        code, out, err = self.finish(self.service("msp_runtime"))
        self.assertNotEqual(code, 0)
        self.assertIn("RuntimeError: MSP ошибка не удалось подключиться к config сервису", err)
        self.assertEqual(self.observer.all_calls(), ["WaitForService msp", "NotifyFailed msp"])

    @unittest.skipUnless(os.access(FCSIM, os.X_OK), "the flight-controller simulator is not built")
    def test_serves_against_the_simulator_until_ctrl_c(self):
        sim = self.spawn([FCSIM, "--tcp", "127.0.0.1:0"])
        line = read_line(sim.stdout, BOUND)
        port = re.search(r"\(port (\d+)\)", line or "")
        self.assertTrue(port, line)
        self.write_config(int(port.group(1)))
        self.observer = Observer("permit")
        config = self.service("config_runtime")
        self.assertTrue(self.observer.seen("NotifyReady config"), self.observer.calls)
        msp = self.service("msp_runtime")
        self.assertTrue(self.observer.seen("NotifyReady msp"), self.observer.calls)
        # The simulator's board picked the drone through the configuration service.
        self.assertIn("NotifyDroneSelected TQ58", self.observer.calls)

        board = call_msp("GetBoardInfo")
        self.assertTrue(board.startswith("OK 0a04" + b"TQ58".hex()), board)
        self.assertTrue(call_msp("GetAttitude").startswith("OK"))
        self.assertEqual(call_msp("GetLastSendRC"), "OK")

        msp.send_signal(signal.SIGINT)
        code, out, err = self.finish(msp)
        self.assertEqual((code, out), (0, "RETURNED\n"), err)
        self.assertIn("MSP получен сигнал SIGINT, graceful shutdown...", err)
        config.send_signal(signal.SIGINT)
        self.assertEqual(self.finish(config)[0], 0)
        self.assertNotIn("NotifyFailed msp", self.observer.all_calls())


if __name__ == "__main__":
    unittest.main()
