"""gpio_runtime from start to end, each run in a process of its own beside the scripted observer
(grpcio, under Debian's /usr/bin/python3), the configuration service and the simulated ESP32
board: each start-up failure with its text and report, the observer's refusal, a taken port, and
a full run. Runs in a network namespace with only loopback, so the fixed ports are free."""

import os
import re
import signal
import socket
import subprocess
import unittest

from service_runtime import BOUND, Observer, StandardStartUp, grpc_call, read_line

ESP32SIM = os.path.join(os.environ.get("ZUV_BINARY_DIR", ""), "tools", "esp32sim", "zuv_esp32sim")
GPIO_PORT = 50063


def free_port():
    """A loopback port that nothing listens on."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call_gpio(method, pin):
    return grpc_call("[::1]:%d" % GPIO_PORT, "/zuv.gpio.GpioService/" + method, pin)


class GpioRuntime(StandardStartUp, unittest.TestCase):
    NAME, DISPLAY, NO_OBSERVER = "gpio", "GPIO", "transport error\n"
    DENIED_LINES = ("GPIO disabled", "GPIO сервис остановлен")

    def setUp(self):
        super().setUp()
        self.write_config(free_port())

    def write_config(self, esp32_port):
        # Every link points at loopback, whatever a test does.
        self.write_file("config.toml", '[logger]\nlog_level = "debug"\n[msp]\nip = "127.0.0.1"\n'
                        '[gpio]\naddress = "127.0.0.1"\nport = %d\n[vision.camera]\nurl = "ws://127.0.0.1:9/"\n'
                        % esp32_port)

    def start_esp32(self, *args):
        sim = self.spawn([ESP32SIM, "--tcp", "127.0.0.1:0", *args])
        line = read_line(sim.stdout, BOUND)
        port = re.search(r"\(port (\d+)\)", line or "")
        self.assertTrue(port, line)
        self.write_config(int(port.group(1)))

    def start_with_config(self):
        """The observer that admits everyone and the configuration service, ready."""
        self.observer = Observer("permit")
        self.service("config_runtime", stderr=subprocess.DEVNULL)
        self.assertTrue(self.observer.seen("NotifyReady config"), self.observer.calls)

    def test_denied_by_the_observer(self):
        # ... and never contacts the board, though one listens at the configured address.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as board:
            board.bind(("127.0.0.1", 0))
            board.listen()
            self.write_config(board.getsockname()[1])
            self.assert_denied()
            board.setblocking(False)
            with self.assertRaises(BlockingIOError):
                board.accept()

    def test_no_configuration_service_is_reported(self):
        self.observer = Observer("permit")
        self.assert_failed_start("не удалось подключиться к config сервису")

    def test_esp32_refused_is_reported_with_the_address(self):
        port = free_port()
        self.write_config(port)
        self.start_with_config()
        self.assert_failed_start("не удалось подключиться к ESP32 по адресу 127.0.0.1:%d" % port)

    def test_negative_port_is_reported(self):
        self.write_config(-1)
        self.start_with_config()
        self.assert_failed_start("не удалось подключиться к ESP32 по адресу 127.0.0.1:-1")

    def test_port_above_the_range_is_reported(self):
        self.write_config(70000)
        self.start_with_config()
        self.assert_failed_start("не удалось подключиться к ESP32 по адресу 127.0.0.1:70000")

    @unittest.skipUnless(os.access(ESP32SIM, os.X_OK), "the ESP32 simulator is not built")
    def test_taken_port_fails_without_readiness(self):
        self.start_esp32()
        self.start_with_config()
        self.assert_taken_port_fails(GPIO_PORT)

    @unittest.skipUnless(os.access(ESP32SIM, os.X_OK), "the ESP32 simulator is not built")
    def test_serves_the_board_until_ctrl_c(self):
        self.start_esp32("--pin", "2=4660")
        self.start_with_config()
        gpio = self.start_service()
        self.assertTrue(self.observer.seen("NotifyReady gpio"), self.observer.calls)
        self.assertEqual(call_gpio("GetPin", "27"), "OK 080110b424")
        self.assertEqual(call_gpio("GetPin", "28"), "INVALID_ARGUMENT Invalid pin: 28")
        gpio.send_signal(signal.SIGINT)
        code, out, err = self.finish(gpio)
        self.assertEqual((code, out), (0, "RETURNED\n"), err)
        self.assertIn("GPIO получен сигнал SIGINT, graceful shutdown...", err)
        self.assertNotIn("NotifyFailed gpio", self.observer.all_calls())


if __name__ == "__main__":
    unittest.main()
