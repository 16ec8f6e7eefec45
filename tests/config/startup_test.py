"""config_runtime from start to end, each run in a process of its own: no observer, a refusal,
a busy port, a signal, a bad config.toml, and a drone selection. Runs in a network namespace
with only loopback, so the fixed ports are free."""

import signal
import socket
import unittest

from service_runtime import Observer, StandardStartUp, grpc_call

# Nothing here may reach the drone's LAN address: the file points every link at loopback.
CONFIG = '[msp]\nip = "127.0.0.1"\n[gpio]\naddress = "127.0.0.1"\n[vision.camera]\nurl = "ws://127.0.0.1:9/"\n'


def call_config(method, *args):
    return grpc_call("[::1]:50059", "/zuv.config.ConfigService/" + method, *args)


class ConfigRuntime(StandardStartUp, unittest.TestCase):
    NAME, DISPLAY, NO_OBSERVER = "config", "CONFIG", "не удалось подключиться к observer сервису"

    def setUp(self):
        super().setUp()
        self.write_file("config.toml", CONFIG)

    def test_denied_by_the_observer(self):
        # ... and nothing more: not a line, and the port never opens.
        self.assertEqual(self.assert_denied(), "")
        with socket.socket(socket.AF_INET6) as s:
            self.assertNotEqual(s.connect_ex(("::1", 50059)), 0)

    def test_busy_port_fails_without_ready(self):
        self.observer = Observer("permit")
        self.assert_taken_port_fails(50059)
        self.assertEqual(self.observer.calls, ["WaitForService config", "NotifyFailed config"])

    def test_serves_then_stops_on_signal_without_notify_failed(self):
        self.write_file("config.toml", '[logger]\nlog_level = "debug"\n', mode="a")
        self.observer = Observer("permit")
        proc = self.start_service()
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
        proc = self.start_service()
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
        self.write_file("config.toml", CONFIG + "[logger]\nlog_to_file = 1\n")
        self.observer = Observer("permit")
        proc = self.start_service()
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
