"""msp_runtime from start to end, each run in a process of its own beside a scripted observer
(grpcio, under Debian's /usr/bin/python3): the observer missing, refusing or denying, no
configuration service, and a full run with the configuration service and the simulated flight
controller. Runs in a network namespace with only loopback, so the fixed ports are free."""

import os
import re
import signal
import unittest

from service_runtime import BOUND, Observer, StandardStartUp, grpc_call, read_line

FCSIM = os.path.join(os.environ.get("ZUV_BINARY_DIR", ""), "tools", "fcsim", "zuv_fcsim")


def call_msp(method):
    """One call to MspService with an empty request: "OK <hex>" or "<CODE> <message>"."""
    return grpc_call("[::1]:50051", "/zuv.msp.MspService/" + method)


class MspRuntime(StandardStartUp, unittest.TestCase):
    NAME, DISPLAY, NO_OBSERVER = "msp", "MSP", ""

    def setUp(self):
        super().setUp()
        self.write_config(port=9)  # loopback only, whatever a test does

    def write_config(self, port):
        self.write_file("config.toml", '[msp]\ntransport = "tcp"\nip = "127.0.0.1"\nport = %d\n'
                        '[gpio]\naddress = "127.0.0.1"\n[vision.camera]\nurl = "ws://127.0.0.1:9/"\n' % port)

    def test_no_configuration_service_is_reported(self):
        self.observer = Observer("permit")
        self.assert_failed_start("не удалось подключиться к config сервису")
        self.assertEqual(self.observer.calls, ["WaitForService msp", "NotifyFailed msp"])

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
