"""dxl_runtime from start to end, each run in a process of its own beside the scripted observer
and a stand-in MSP service (grpcio, under Debian's /usr/bin/python3): each start-up failure with
its text and report, the observer's refusal, a taken port, and a full run. Runs in a network
namespace with only loopback, so the fixed ports are free."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "msp_service"))
from runtime_test import BOUND, DEBIAN_PYTHON, GRPC_CALL, Observer, run_service  # noqa: E402

FAKE_MSP = os.path.join(HERE, "fake_msp.py")
DXL = "[::1]:50054"


def call_dxl(method):
    """One call to DxlService with an empty request (id 0): "OK <hex>" or "<CODE> <message>"."""
    out = subprocess.run([DEBIAN_PYTHON, GRPC_CALL, DXL, "/zuv.dxl.DxlService/" + method],
                         capture_output=True, text=True, timeout=BOUND).stdout
    return out.strip()


class DxlRuntime(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.procs = []
        self.observer = None
        # Every link points at loopback, whatever a test does.
        with open(os.path.join(self.dir.name, "config.toml"), "w") as f:
            f.write('[logger]\nlog_level = "debug"\n[msp]\nip = "127.0.0.1"\n[gpio]\naddress = "127.0.0.1"\n'
                    '[vision.camera]\nurl = "ws://127.0.0.1:9/"\n')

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

    def dxl(self):
        return self.spawn([sys.executable, "-c", run_service("dxl_runtime")])

    def fake_msp(self):
        proc = self.spawn([DEBIAN_PYTHON, FAKE_MSP], stdin=subprocess.PIPE)
        self.assertEqual(proc.stdout.readline().strip(), "LISTENING")
        return proc

    def finish(self, proc):
        out, err = proc.communicate(timeout=BOUND)
        return proc.returncode, out, err

    def test_no_observer_is_an_error_without_report(self):
        code, out, err = self.finish(self.dxl())
        self.assertNotEqual(code, 0)
        self.assertIn("RuntimeError: DXL ошибка transport error", err)

    def test_denied_returns_none_with_one_debug_line(self):
        self.observer = Observer("deny")
        code, out, err = self.finish(self.dxl())
        self.assertEqual((code, out), (0, "RETURNED\n"), err)
        self.assertIn("DXL disabled", err)
        self.assertIn("DXL сервис остановлен", err)
        self.assertEqual(self.observer.all_calls(), ["WaitForService dxl"])

    def test_other_refusal_is_the_error_without_report(self):
        self.observer = Observer("refuse")
        code, out, err = self.finish(self.dxl())
        self.assertNotEqual(code, 0)
        self.assertIn("RuntimeError: DXL ошибка code: 'The service is currently unavailable', "
                      "message: \"observer says no\"", err)
        self.assertEqual(self.observer.all_calls(), ["WaitForService dxl"])

    def test_no_msp_service_is_reported(self):
        self.observer = Observer("permit")
        code, out, err = self.finish(self.dxl())
        self.assertNotEqual(code, 0)
        self.assertIn("RuntimeError: DXL ошибка transport error", err)
        self.assertEqual(self.observer.all_calls(), ["WaitForService dxl", "NotifyFailed dxl"])

    def test_taken_port_fails_without_readiness(self):
        self.observer = Observer("permit")
        self.fake_msp()
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as taken:
            taken.bind(("::1", 50054))
            taken.listen()
            code, out, err = self.finish(self.dxl())
        self.assertNotEqual(code, 0)
        self.assertIn("RuntimeError: DXL ошибка transport error", err)
        self.assertEqual(self.observer.all_calls(), ["WaitForService dxl", "NotifyFailed dxl"])

    def test_serves_until_ctrl_c(self):
        self.observer = Observer("permit")
        self.fake_msp()
        dxl = self.dxl()
        self.assertTrue(self.observer.seen("NotifyReady dxl"), self.observer.calls)
        self.assertEqual(call_dxl("Ping"), "OK 0801")
        self.assertEqual(call_dxl("ReadButton"), "OK")
        self.assertEqual(call_dxl("WriteIrEncoderReset"), "OK 0801")
        self.assertEqual(call_dxl("Nothing"), "UNIMPLEMENTED")
        dxl.send_signal(signal.SIGINT)
        code, out, err = self.finish(dxl)
        self.assertEqual((code, out), (0, "RETURNED\n"), err)
        self.assertIn("DXL получен сигнал SIGINT, graceful shutdown...", err)
        self.assertEqual(self.observer.all_calls(), ["WaitForService dxl", "NotifyReady dxl"])


if __name__ == "__main__":
    unittest.main()
