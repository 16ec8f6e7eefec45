"""dxl_runtime from start to end, each run in a process of its own beside the scripted observer
and a stand-in MSP service (grpcio, under Debian's /usr/bin/python3): each start-up failure with
its text and report, the observer's refusal, a taken port, and a full run. Runs in a network
namespace with only loopback, so the fixed ports are free."""

import os
import signal
import subprocess
import unittest

from service_runtime import DEBIAN_PYTHON, Observer, StandardStartUp, grpc_call

HERE = os.path.dirname(os.path.abspath(__file__))

FAKE_MSP = os.path.join(HERE, "fake_msp.py")
DXL = "[::1]:50054"


def call_dxl(method):
    """One call to DxlService with an empty request (id 0): "OK <hex>" or "<CODE> <message>"."""
    return grpc_call(DXL, "/zuv.dxl.DxlService/" + method)


class DxlRuntime(StandardStartUp, unittest.TestCase):
    NAME, DISPLAY, NO_OBSERVER = "dxl", "DXL", "transport error"
    DENIED_LINES = ("DXL disabled", "DXL сервис остановлен")

    def setUp(self):
        super().setUp()
        # Every link points at loopback, whatever a test does.
        self.write_file("config.toml", '[logger]\nlog_level = "debug"\n[msp]\nip = "127.0.0.1"\n'
                        '[gpio]\naddress = "127.0.0.1"\n[vision.camera]\nurl = "ws://127.0.0.1:9/"\n')

    def fake_msp(self):
        proc = self.spawn([DEBIAN_PYTHON, FAKE_MSP], stdin=subprocess.PIPE)
        self.assertEqual(proc.stdout.readline().strip(), "LISTENING")
        return proc

    def test_no_msp_service_is_reported(self):
        self.observer = Observer("permit")
        self.assert_failed_start("transport error")
        self.assertEqual(self.observer.calls, ["WaitForService dxl", "NotifyFailed dxl"])

    def test_taken_port_fails_without_readiness(self):
        self.observer = Observer("permit")
        self.fake_msp()
        self.assert_taken_port_fails(50054)
        self.assertEqual(self.observer.calls, ["WaitForService dxl", "NotifyFailed dxl"])

    def test_serves_until_ctrl_c(self):
        self.observer = Observer("permit")
        self.fake_msp()
        dxl = self.start_service()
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
