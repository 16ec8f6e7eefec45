"""The DXL service among the real services of one launcher process (observer, configuration,
MSP, DXL) against the simulated flight controller with an emulated add-on bus: on a VLD7 board it
scans exactly the emulated modules and reads and writes them; on a board without DXL the observer
disables it. Runs in a network namespace with only loopback, so the fixed ports are free."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

from service_runtime import BOUND, DEBIAN_PYTHON, Lines

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("ZUV_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
LAUNCHER = os.path.join(SOURCE, "tools", "launcher.py")
FCSIM = os.path.join(os.environ.get("ZUV_BINARY_DIR", ""), "tools", "fcsim", "zuv_fcsim")
DXL_CALL = os.path.join(HERE, "dxl_call.py")


def call_dxl(method, request_hex=""):
    out = subprocess.run([DEBIAN_PYTHON, DXL_CALL, "[::1]:50054", "/zuv.dxl.DxlService/" + method, request_hex],
                         capture_output=True, text=True, timeout=BOUND + 10).stdout
    return out.strip()


@unittest.skipUnless(os.access(FCSIM, os.X_OK), "the flight-controller simulator is not built")
class DxlSystem(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        self.dir.cleanup()

    def spawn(self, args, **kw):
        proc = subprocess.Popen(args, cwd=self.dir.name, env=dict(os.environ, NO_COLOR="1"), text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
        self.procs.append(proc)
        return proc

    def start(self, board, modules=("3:button", "9:led", "12:dc1"), faults=()):
        args = [FCSIM, "--tcp", "127.0.0.1:0", "--board", board]
        for module in modules:
            args += ["--dxl", module]
        for fault in faults:
            args += ["--dxl-fault", fault]
        sim = self.spawn(args)
        port = re.search(r"\(port (\d+)\)", sim.stdout.readline())
        self.assertTrue(port)
        # Every link points at loopback.
        with open(os.path.join(self.dir.name, "config.toml"), "w") as f:
            f.write('[logger]\nlog_level = "debug"\n[msp]\ntransport = "tcp"\nip = "127.0.0.1"\nport = %s\n'
                    '[gpio]\naddress = "127.0.0.1"\n[vision.camera]\nurl = "ws://127.0.0.1:9/"\n' % port.group(1))
        services = self.spawn([sys.executable, LAUNCHER, "observer", "config", "msp", "dxl"])
        return services, Lines(services.stderr)

    def stop(self, services):
        services.send_signal(signal.SIGINT)
        services.communicate(timeout=BOUND)

    def test_vld7_scans_reads_and_writes_the_emulated_modules(self):
        services, _ = self.start("VLD7")
        # Scan 0..19: exactly the emulated ids.
        self.assertEqual(call_dxl("Scan", "1014"), "OK 0a03" + "03090c")
        self.assertEqual(call_dxl("Ping", "0804"), "OK")
        # The button reads 1 at power-on; the motor driver takes a power and a speed.
        self.assertEqual(call_dxl("ReadButton", "0803"), "OK 0801")
        self.assertEqual(call_dxl("WriteDriverDc1Ch", "080c" + "10d4fdffffffffffffff01" + "18e807"), "OK 0801")
        self.assertEqual(call_dxl("ReadDriverDc1Ch", "080c"), "OK 0864" + "10e807")
        self.assertEqual(call_dxl("WriteLed", "0809" + "10ff02"), "INVALID_ARGUMENT value must fit in u8")
        self.stop(services)

    def test_faulty_modules_as_the_service_sees_them(self):
        services, _ = self.start("VLD7S", modules=("1:button", "2:button", "3:button", "4:button"),
                                 faults=("2:checksum", "3:error=4", "4:silence"))
        self.assertEqual(call_dxl("Ping", "0801"), "OK 0801")
        # A damaged or missing answer is an absent module; an error byte is an error.
        self.assertEqual(call_dxl("Ping", "0802"), "OK")
        self.assertEqual(call_dxl("Ping", "0804"), "OK")
        self.assertEqual(call_dxl("Ping", "0803"), "INTERNAL DXL устройство вернуло ошибку: 4")
        self.assertEqual(call_dxl("ReadButton", "0802"), "INTERNAL DXL: ChecksumError")
        self.assertEqual(call_dxl("ReadButton", "0803"), "INTERNAL DXL: StatusError(4)")
        self.assertEqual(call_dxl("ReadButton", "0804"), "NOT_FOUND DXL: empty response")
        # A scan stops at the module that reports an error.
        self.assertEqual(call_dxl("Scan", "0800" + "1003"), "OK 0a0101")
        self.assertEqual(call_dxl("Scan", "0801" + "1005"), "INTERNAL DXL устройство вернуло ошибку: 4")
        self.stop(services)

    def test_a_board_without_dxl_disables_the_service(self):
        services, lines = self.start("TQ58")
        self.assertTrue(lines.wait("DXL disabled"), lines.seen)
        self.assertTrue(lines.wait("DXL сервис остановлен"), lines.seen)
        self.stop(services)


if __name__ == "__main__":
    unittest.main()
