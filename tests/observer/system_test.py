"""The observer and the configuration service together, each in a process of its own as the
launcher runs them: the configuration service is let through, reports ready, and its drone
selection reaches the observer. Runs in a network namespace with only loopback."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN_PYTHON = "/usr/bin/python3"  # has grpcio
GRPC_CALL = os.path.join(HERE, "..", "config", "grpc_call.py")
# Nothing here may reach the drone's LAN address: the file points every link at loopback.
CONFIG = '[msp]\nip = "127.0.0.1"\n[gpio]\naddress = "127.0.0.1"\n[vision.camera]\nurl = "ws://127.0.0.1:9/"\n'


def call(address, path, text=None):
    args = [DEBIAN_PYTHON, GRPC_CALL, address, path] + ([text] if text is not None else [])
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout.strip()


def observer(method, text=None):
    return call("[::1]:50060", "/zuv.observer.ObserverService/" + method, text)


class Service:
    def __init__(self, function, cwd):
        code = f"import zuv_api_core\nprint(repr(zuv_api_core.{function}()))\n"
        self.proc = subprocess.Popen([sys.executable, "-c", code], cwd=cwd, env=dict(os.environ, NO_COLOR="1"),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            out, err = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, out, err


def until(probe, expected, alive, seconds=30):
    """Repeats `probe` until it gives `expected`; bounded in time, and given up once `alive()` is
    false. Returns the last answer."""
    deadline = time.monotonic() + seconds
    answer = None
    while time.monotonic() < deadline and alive():
        answer = probe()
        if answer == expected:
            break
        time.sleep(0.05)  # the next attempt; the answer is what is awaited
    return answer


class ObserverWithConfiguration(unittest.TestCase):
    def test_handshake_and_drone_selection(self):
        with tempfile.TemporaryDirectory() as cwd:
            with open(os.path.join(cwd, "config.toml"), "w") as f:
                f.write(CONFIG)
            obs = Service("observer_runtime", cwd)
            cfg = None
            try:
                # config is let through at once, but Running only after its report.
                first = until(lambda: observer("GetServiceReady", "config"), "OK",
                              lambda: obs.proc.poll() is None)
                self.assertEqual(first, "OK", "the observer never answered")
                cfg = Service("config_runtime", cwd)
                ready = until(lambda: observer("GetServiceReady", "config"), "OK 0801",
                              lambda: cfg.proc.poll() is None)
                self.assertEqual(ready, "OK 0801", "the configuration service never reported ready")

                self.assertEqual(call("[::1]:50059", "/zuv.config.ConfigService/SelectConfigByDrone", "TQ58"), "OK")
                # TQ58: navigation, vision "ws", WebSocket link and telemetry relay.
                self.assertEqual(observer("GetDroneCapabilities"), "OK 080110011a02777320012801")
                self.assertEqual(observer("GetServiceReady", "gpio"), "OK 0801")  # disabled counts as ready
                self.assertEqual(observer("WaitForService", "dxl"),
                                 "PERMISSION_DENIED dxl disabled for current drone")
            finally:
                results = [s.stop() for s in (cfg, obs) if s is not None]
        for status, out, err in results:
            self.assertEqual(status, 0, err)
            self.assertEqual(out, "None\n")
        self.assertIn("CONFIG получен сигнал SIGINT, graceful shutdown...", results[0][2])
        self.assertIn("OBSERVER получен сигнал SIGINT, graceful shutdown...", results[1][2])


if __name__ == "__main__":
    unittest.main()
