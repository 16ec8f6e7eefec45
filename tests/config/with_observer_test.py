"""The configuration service beside the real observer, each in a process of its own: admitted,
ready, serving, and a drone selection that reaches the observer. Runs in a network namespace with
only loopback."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from service_runtime import grpc_call
# Nothing here may reach the drone's LAN address: the file points every link at loopback.
CONFIG = '[msp]\nip = "127.0.0.1"\n[gpio]\naddress = "127.0.0.1"\n[vision.camera]\nurl = "ws://127.0.0.1:9/"\n'


def wait_until(check, what, proc, seconds=30):
    """Waits for an event with a bound, failing early when the process it depends on has ended."""
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline or proc.poll() is not None:
            proc.kill()
            raise AssertionError(what + ": " + proc.communicate()[1])
        time.sleep(0.05)


def observer_listening():
    with socket.socket(socket.AF_INET6) as s:
        return s.connect_ex(("::1", 50060)) == 0


def config_ready():
    # GetServiceReady answers ReadyResponse {ready: true} (08 01) once the observer has heard
    # NotifyReady from "config".
    return grpc_call("[::1]:50060", "/zuv.observer.ObserverService/GetServiceReady", "config") == "OK 0801"


class WithObserver(unittest.TestCase):
    def start(self, service, cwd):
        proc = subprocess.Popen([sys.executable, "-c", "import zuv_api_core\nzuv_api_core.%s_runtime()" % service],
                                cwd=cwd, env=dict(os.environ, NO_COLOR="1"), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, proc)
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        try:
            return proc.communicate(timeout=40)
        except subprocess.TimeoutExpired:
            proc.kill()
            return proc.communicate()

    def test_admitted_serving_and_selection_reaches_the_observer(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "config.toml"), "w") as f:
                f.write(CONFIG)
            # The configuration service connects to the observer once, without retry: start the
            # observer first and wait until it listens.
            observer = self.start("observer", d)
            wait_until(observer_listening, "observer never listened", observer)
            config = self.start("config", d)
            wait_until(config_ready, "config never reported ready", config)

            self.assertEqual(grpc_call("[::1]:50060", "/zuv.observer.ObserverService/GetDroneCapabilities"),
                             "UNAVAILABLE Drone not selected yet")
            self.assertTrue(grpc_call("[::1]:50059", "/zuv.config.ConfigService/GetMSPConfig").startswith("OK "))
            self.assertEqual(grpc_call("[::1]:50059", "/zuv.config.ConfigService/SelectConfigByDrone", "VLD7"), "OK")
            self.assertTrue(grpc_call("[::1]:50060", "/zuv.observer.ObserverService/GetDroneCapabilities").startswith("OK "))

            out, err = self.stop(config)
            self.assertEqual(config.returncode, 0, err)
            self.assertIn("Выбрана конфигурация для квадрокоптера: Lark", err)
            self.assertIn("CONFIG получен сигнал SIGINT, graceful shutdown...", err)


if __name__ == "__main__":
    unittest.main()
