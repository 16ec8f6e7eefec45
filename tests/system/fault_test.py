"""Faults of the simulated drone while the whole system runs (scripts/run), each bounded in time:
the flight controller drops the link, the ESP32 board goes away and comes back, the camera resets
its connection or goes silent, a backend restarts behind the gateway, and the observer refuses a
service the drone lacks. Each shows its statuses and log lines, the system recovers without a
restart, and no process dies. Runs in a network namespace with only loopback."""

import os
import signal
import subprocess
import sys
import tempfile
import tomllib
import unittest

from support import BINARY_DIR, ENABLED, LOOPBACK_CONFIG, TOP, RunScript, built_services, first_frame, grpc, rest, until

RECOVERY = 20  # seconds a recovery may take


class Fault:
    board = None
    needs = ()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.built = built_services(self.dir.name)
        missing = set(self.needs) - self.built
        if missing:
            self.dir.cleanup()
            self.skipTest("not built: " + ", ".join(sorted(missing)))
        run_dir = os.path.join(self.dir.name, "run")
        os.makedirs(run_dir)
        self.extra = []
        self.system = RunScript(self.board, run_dir)
        self.assertIn("Ctrl-C stops everything.", self.system.out, self.system.out)

    def tearDown(self):
        for proc in self.extra:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=30)
        code, out, err = self.system.stop()
        self.dir.cleanup()
        self.assertEqual(code, 0, out + err)

    def assert_all_alive(self, *but):
        for name in (ENABLED[self.board] & self.built) - set(but):
            self.assertTrue(self.system.alive(name), "%s ended:\n%s" % (name, self.system.log(name)))

    def config(self):
        with open(os.path.join(self.system.run_dir, "config.toml"), "rb") as f:
            return tomllib.load(f)

    def start(self, args):
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.extra.append(proc)
        return proc


class FlightControllerDrops(Fault, unittest.TestCase):
    board = "VLD7"
    needs = ("gateway", "dxl")

    def test_link_drops_and_returns(self):
        self.assertEqual(rest("/msp/attitude")[0], 200)
        self.assertTrue(self.system.script_fc("108:close,times=1"))
        self.assertEqual(rest("/msp/attitude"), (500, ""))
        self.assertTrue(self.system.wait_log("msp", "Oшибка передачи GET 108: Соединение закрыто", 10))
        self.assertTrue(self.system.wait_log("gateway", "gRPC: ", 10))
        # The next command reconnects: reads and the add-on bus behind the link work again.
        self.assertEqual(until(lambda: rest("/msp/attitude")[0], lambda s: s == 200, RECOVERY), 200)
        self.assertTrue(self.system.wait_log("msp", "Подключение установлено за 1 попытки", 10))
        self.assertEqual(rest("/dxl/scan", {"start_id": 1, "end_id": 4}), (200, '{"found_ids":[1,2,3]}'))
        self.assert_all_alive()

    def test_controller_goes_away_and_comes_back_on_its_port(self):
        port = self.config()["msp"]["port"]
        os.kill(self.system.pid("fcsim"), signal.SIGTERM)
        self.assertFalse(until(lambda: self.system.alive("fcsim"), lambda alive: not alive, 10))
        # The link's reconnection attempts fail while it is away: the call fails, nothing ends.
        self.assertEqual(rest("/msp/attitude"), (500, ""))
        self.assertTrue(self.system.wait_log(
            "msp", "Не удалось установить подключение по адресу (127.0.0.1:%d) за 3 попытки" % port, RECOVERY))
        self.start([os.path.join(BINARY_DIR, "tools", "fcsim", "zuv_fcsim"), "--tcp", "127.0.0.1:%d" % port,
                    "--board", self.board, "--dxl", "1:button", "--dxl", "2:tilt"])
        self.assertEqual(until(lambda: rest("/msp/attitude")[0], lambda s: s == 200, RECOVERY), 200)
        self.assertEqual(rest("/dxl/scan", {"start_id": 1, "end_id": 4}), (200, '{"found_ids":[1,2]}'))
        self.assert_all_alive()

    def test_silent_controller_is_a_timeout_then_answers_again(self):
        self.assertTrue(self.system.script_fc("110:silent,times=1"))
        self.assertEqual(rest("/msp/analog"), (500, ""))
        self.assertEqual(until(lambda: rest("/msp/analog")[0], lambda s: s == 200, RECOVERY), 200)
        self.assert_all_alive()


class Esp32GoesAway(Fault, unittest.TestCase):
    board = "VLD7"
    needs = ()

    def test_board_closes_and_restarts(self):
        read = lambda: grpc(50063, "/zuv.gpio.GpioService/GetPin", "27")  # noqa: E731
        self.assertTrue(read().startswith("OK 0801"))
        pid = self.system.pid("esp32sim")
        os.kill(pid, signal.SIGTERM)
        self.assertFalse(until(lambda: self.system.alive("esp32sim"), lambda alive: not alive, 10))
        failed = read()
        self.assertTrue(failed.startswith("INTERNAL ошибка чтения GPIO pin: "), failed)
        # The board comes back on the same port; the service reopens its link at the next call.
        port = self.config()["gpio"]["port"]
        self.start([os.path.join(BINARY_DIR, "tools", "esp32sim", "zuv_esp32sim"), "--tcp", "127.0.0.1:%d" % port,
                    "--pin", "2=7"])
        self.assertEqual(until(read, lambda a: a.startswith("OK"), RECOVERY), "OK 08011007")
        self.assert_all_alive()


class CameraFaults(Fault, unittest.TestCase):
    board = "TQ58"
    needs = ("websocket",)
    CONNECT = 'RECV text {"type":"proger_connect"}'

    def frame(self):
        return first_frame()

    def test_reset_is_followed_by_a_reconnection(self):
        self.assertTrue(self.system.wait_log("camsim", self.CONNECT, 10))
        self.system.feed("camsim", "reset")
        self.assertTrue(self.system.wait_log("websocket", "ws session: ws read: ", RECOVERY))
        self.assertTrue(self.system.wait_log("websocket", "WebSocket: reconnect OK", RECOVERY))
        # A new session starts with its own connect message, then frames flow again.
        self.assertTrue(self.system.wait_log("camsim", self.CONNECT, RECOVERY, count=2))
        self.assertTrue(self.frame().startswith("OK 0a"))
        self.assert_all_alive()

    def test_silence_ends_the_session_after_10_s_and_the_bridge_reconnects(self):
        self.assertTrue(self.frame().startswith("OK 0a"))
        # Nothing more on this connection, not even the answers to the bridge's pings.
        self.system.feed("camsim", "freeze")
        self.assertTrue(self.system.wait_log("websocket", "ws session: ws dead: нет данных 10s", RECOVERY))
        self.assertTrue(self.system.wait_log("websocket", "WebSocket: reconnect OK", RECOVERY))
        self.assertTrue(self.system.wait_log("camsim", self.CONNECT, RECOVERY, count=2))
        self.assertTrue(self.frame().startswith("OK 0a"))
        self.assert_all_alive()


class BackendRestarts(Fault, unittest.TestCase):
    board = "VLD7"
    needs = ("gateway", "nav")

    def takeoff(self):
        return rest("/nav/cmd/takeoff", {"data": 1.5})[0]

    def test_navigation_restarts_behind_the_gateway(self):
        self.assertEqual(self.takeoff(), 200)
        os.kill(self.system.pid("nav"), signal.SIGTERM)
        self.assertTrue(self.system.read_until("run: nav has ended (status ", 10), self.system.out)
        self.assertEqual(rest("/nav/cmd/takeoff", {"data": 1.5}), (500, ""))
        self.assertTrue(self.system.wait_log("gateway", "gRPC: ", 10))
        # The same manager back on its address, without asking the observer again (it is still
        # registered as running); the gateway reaches it without a restart.
        self.start([os.path.join(BINARY_DIR, "tools", "standins", "zuv_standin"), "nav"])
        self.assertEqual(until(self.takeoff, lambda s: s == 200, RECOVERY), 200)
        self.assertEqual(rest("/msp/attitude")[0], 200)
        self.assert_all_alive("nav")


class ServiceRestarts(Fault, unittest.TestCase):
    board = "VLD7"
    needs = ("gateway", "dxl")

    def test_msp_service_restarts_behind_the_gateway_and_the_dxl_service(self):
        self.assertEqual(rest("/dxl/read_button", {"id": 1})[0], 200)
        os.kill(self.system.pid("msp"), signal.SIGINT)
        self.assertFalse(until(lambda: self.system.alive("msp"), lambda alive: not alive, 20))
        self.assertIn("MSP получен сигнал SIGINT, graceful shutdown...", self.system.log("msp"))
        self.assertEqual(rest("/msp/attitude"), (500, ""))
        self.assertEqual(rest("/dxl/read_button", {"id": 1}), (500, ""))
        # Started again as the drone starts it: the observer still counts it as running and
        # lets it through; its clients find it again without a restart of their own.
        msp = subprocess.Popen([sys.executable, os.path.join(TOP, "tools", "launcher.py"), "msp"],
                               cwd=self.system.run_dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               env=dict(os.environ, NO_COLOR="1"))
        self.extra.append(msp)
        self.assertEqual(until(lambda: rest("/msp/attitude")[0], lambda s: s == 200, RECOVERY), 200)
        self.assertEqual(until(lambda: rest("/dxl/read_button", {"id": 1})[0], lambda s: s == 200, RECOVERY), 200)
        self.assertEqual(grpc(50060, "/zuv.observer.ObserverService/GetServiceReady", "msp"), "OK 0801")
        self.assert_all_alive("msp")
        self.assertIsNone(msp.poll())


class ObserverRefuses(Fault, unittest.TestCase):
    board = "TQ58"
    needs = ("dxl",)

    def test_services_the_drone_lacks_end_cleanly_when_started_again(self):
        with open(os.path.join(self.dir.name, "config.toml"), "w") as f:
            f.write(LOOPBACK_CONFIG + '[logger]\nlog_level = "debug"\n')
        for name, display, line in (("gpio", "GPIO", "GPIO disabled"), ("dxl", "DXL", "DXL disabled")):
            with self.subTest(service=name):
                done = subprocess.run(
                    [sys.executable, "-c", "import zuv_api_core\nzuv_api_core.%s_runtime()\nprint('RETURNED')" % name],
                    cwd=self.dir.name, capture_output=True, text=True, timeout=60, env=dict(os.environ, NO_COLOR="1"))
                self.assertEqual((done.returncode, done.stdout), (0, "RETURNED\n"), done.stderr)
                self.assertIn(line, done.stderr)
                self.assertIn(display + " сервис остановлен", done.stderr)
        # The registry still says disabled, which counts as ready, and the routes refuse.
        self.assertEqual(grpc(50060, "/zuv.observer.ObserverService/GetServiceReady", "dxl"), "OK 0801")
        self.assertEqual(grpc(50060, "/zuv.observer.ObserverService/WaitForService", "gpio"),
                         "PERMISSION_DENIED gpio disabled for current drone")
        if "gateway" in self.built:
            self.assertEqual(rest("/dxl/read_button", {"id": 1}), (500, ""))
        self.assert_all_alive()


if __name__ == "__main__":
    unittest.main()
