"""config_runtime from start to end, each run in a process of its own: no observer, a refusal,
a busy port, a signal, a bad config.toml, and a drone selection. Runs in a network namespace
with only loopback, so the fixed ports are free."""

import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN_PYTHON = "/usr/bin/python3"  # has grpcio
SERVICE = "import zuv_api_core\nzuv_api_core.config_runtime()\nprint('RETURNED')\n"
# Nothing here may reach the drone's LAN address: the file points every link at loopback.
CONFIG = '[msp]\nip = "127.0.0.1"\n[gpio]\naddress = "127.0.0.1"\n[vision.camera]\nurl = "ws://127.0.0.1:9/"\n'


class Observer:
    """The fake observer process; its lines are read on a thread of their own, so that a wait
    for one line never misses another that arrived with it."""

    def __init__(self, mode):
        self.proc = subprocess.Popen([DEBIAN_PYTHON, os.path.join(HERE, "fake_observer.py"), mode],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.SimpleQueue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.calls = []
        line = self._next(20)
        assert line == "LISTENING", line

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)  # end of output

    def _next(self, seconds):
        try:
            return self.lines.get(timeout=seconds)
        except queue.Empty:
            return None

    def expect(self, call, seconds=20):
        """Waits (bounded) for the next call line and checks it."""
        line = self._next(seconds)
        if line is None:
            raise AssertionError("observer did not receive " + call + "; got " + repr(self.calls))
        self.calls.append(line)
        if line != call:
            raise AssertionError("expected " + call + ", got " + repr(self.calls))

    def rest(self):
        """Every call line still to come, once the observer has stopped."""
        self.proc.stdin.close()
        self.proc.wait(timeout=20)
        self.reader.join(timeout=20)
        rest = []
        while (line := self._next(0)) is not None:
            rest.append(line)
        return rest


def call_config(method, *args):
    out = subprocess.run([DEBIAN_PYTHON, os.path.join(HERE, "grpc_call.py"), "[::1]:50059",
                          "/zuv.config.ConfigService/" + method, *args],
                         capture_output=True, text=True, timeout=30).stdout
    return out.strip()


class ConfigRuntime(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        with open(os.path.join(self.dir.name, "config.toml"), "w") as f:
            f.write(CONFIG)
        self.observer = None
        self.services = []

    def tearDown(self):
        for proc in self.services:  # a failed test may leave its service running
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        if self.observer:
            self.observer.proc.kill()
            self.observer.proc.wait()
        self.dir.cleanup()

    def start(self):
        env = dict(os.environ, NO_COLOR="1")
        proc = subprocess.Popen([sys.executable, "-c", SERVICE], cwd=self.dir.name, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.services.append(proc)
        return proc

    def finish(self, proc):
        out, err = proc.communicate(timeout=40)
        return proc.returncode, out, err

    def test_no_observer(self):
        code, out, err = self.finish(self.start())
        self.assertNotEqual(code, 0)
        self.assertIn("RuntimeError: CONFIG ошибка не удалось подключиться к observer сервису", err)
        self.assertNotIn("RETURNED", out)

    def test_permission_denied_ends_quietly(self):
        self.observer = Observer("deny")
        code, out, err = self.finish(self.start())
        self.assertEqual((code, out, err), (0, "RETURNED\n", ""))
        self.assertEqual(self.observer.rest(), ["WaitForService config"])
        with socket.socket(socket.AF_INET6) as s:
            self.assertNotEqual(s.connect_ex(("::1", 50059)), 0)

    def test_other_refusal_is_the_error_without_notify_failed(self):
        self.observer = Observer("refuse")
        code, out, err = self.finish(self.start())
        self.assertNotEqual(code, 0)
        self.assertIn("RuntimeError: CONFIG ошибка code: 'The service is currently unavailable', "
                      "message: \"observer says no\"", err)
        self.assertEqual(self.observer.rest(), ["WaitForService config"])

    def test_busy_port_fails_without_ready(self):
        self.observer = Observer("permit")
        with socket.socket(socket.AF_INET6) as busy:
            busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            busy.bind(("::1", 50059))
            busy.listen()
            code, out, err = self.finish(self.start())
        self.assertNotEqual(code, 0)
        self.assertIn("RuntimeError: CONFIG ошибка transport error", err)
        self.assertEqual(self.observer.rest(), ["WaitForService config", "NotifyFailed config"])

    def test_serves_then_stops_on_signal_without_notify_failed(self):
        with open(os.path.join(self.dir.name, "config.toml"), "a") as f:
            f.write('[logger]\nlog_level = "debug"\n')
        self.observer = Observer("permit")
        proc = self.start()
        self.observer.expect("WaitForService config")
        self.observer.expect("NotifyReady config")
        self.assertEqual(call_config("GetGpioConfig"), "OK " + (b"\x0a\x09127.0.0.1\x10\xff\x2c").hex())
        self.assertEqual(call_config("GetMSPConfig", ""), call_config("GetMSPConfig"))
        proc.send_signal(signal.SIGINT)
        code, out, err = self.finish(proc)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "RETURNED\n")
        self.assertIn("CONFIG получен сигнал SIGINT, graceful shutdown...", err)
        self.assertIn("gRPC: GpioConfig\n", err)
        self.assertIn("gRPC: GetMSPConfig\n", err)
        self.assertEqual(self.observer.rest(), [])

    def test_selection_reloads_and_tells_the_observer(self):
        self.observer = Observer("permit")
        proc = self.start()
        self.observer.expect("WaitForService config")
        self.observer.expect("NotifyReady config")
        camera = call_config("GetCameraConfig")
        self.assertEqual(call_config("SelectConfigByDrone", "TQ58"), "OK")
        self.observer.expect("NotifyDroneSelected TQ58")
        self.assertEqual(call_config("GetCameraConfig"), camera)  # the file's URL wins over Wren's
        proc.send_signal(signal.SIGINT)
        code, out, err = self.finish(proc)
        self.assertEqual(code, 0, err)
        self.assertIn("Выбрана конфигурация для квадрокоптера: Wren", err)

    def test_bad_config_is_reported_at_start_up(self):
        with open(os.path.join(self.dir.name, "config.toml"), "w") as f:
            f.write(CONFIG + "[logger]\nlog_to_file = 1\n")
        self.observer = Observer("permit")
        proc = self.start()
        self.observer.expect("WaitForService config")
        self.observer.expect("NotifyReady config")
        proc.send_signal(signal.SIGINT)
        code, out, err = self.finish(proc)
        self.assertEqual(code, 0, err)
        self.assertIn("Ошибка загрузки конфигурации: invalid type: found signed int `1`, expected a boolean "
                      "for key \"default.logger.log_to_file\" in config.toml TOML file", err)
        self.assertEqual(err.count("Ошибка загрузки конфигурации"), 1, err)


if __name__ == "__main__":
    unittest.main()
