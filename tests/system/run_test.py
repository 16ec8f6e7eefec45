"""scripts/run itself, for each board: the services the board enables run and answer one call
each, those it lacks are disabled, and SIGINT ends every process it started. Runs in a network
namespace with only loopback, after the release build (scripts/run is told not to build)."""

import ctypes
import json
import os
import pty
import select
import signal
import socket
import subprocess
import tempfile
import time
import tomllib
import unittest

from terminal import read_terminal

from support import (BINARY_DIR, BOUND, DISPLAY, ENABLED, FIXED_PORTS, GATEWAY, SERVICES, TOP, RunScript,
                     built_services, first_frame, grpc, listening, rest, until)


def call_service(name, states):
    """One call that shows the service at work: (what was asked, whether the answer is right, the answer)."""
    gateway = states.get("gateway") == "running"
    if name == "observer":
        answer = grpc(50060, "/zuv.observer.ObserverService/GetServiceReady", "msp")
        return "GetServiceReady msp", answer == "OK 0801", answer
    if name == "config":
        answer = grpc(50059, "/zuv.config.ConfigService/GetMSPConfig")
        return "GetMSPConfig", answer.startswith("OK "), answer
    if name == "msp" and not gateway:
        answer = grpc(50051, "/zuv.msp.MspService/GetAttitude")
        return "GetAttitude", answer.startswith("OK "), answer
    if name in ("msp", "gateway"):
        status, body = rest("/msp/attitude")
        return "GET /msp/attitude", status == 200 and set(json.loads(body or "{}")) == {"pitch", "roll", "yaw"}, body
    if name == "gpio":
        answer = grpc(50063, "/zuv.gpio.GpioService/GetPin", "27")
        return "GetPin 27", answer.startswith("OK 0801"), answer
    if name == "websocket":
        answer = first_frame()
        return "GetFrame", answer.startswith("OK 0a"), answer
    if name == "dxl":
        # scripts/run puts modules 1 to 5 on the bus.
        status, body = rest("/dxl/scan", {"start_id": 1, "end_id": 6})
        return "POST /dxl/scan", (status, body) == (200, '{"found_ids":[1,2,3,4,5]}'), body
    if name == "nav":
        status, body = rest("/nav/cmd/takeoff", {"data": 2.0})
        return "POST /nav/cmd/takeoff", status == 200 and "status" in json.loads(body or "{}"), body
    if name == "vision":
        status, body = rest("/vis/arucos")
        return "GET /vis/arucos", status == 200, body
    raise AssertionError("no call for " + name)


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.built = built_services(self.dir.name)

    def tearDown(self):
        self.dir.cleanup()

    def test_each_board_runs_its_services_and_stops_on_sigint(self):
        for board in ("TQ58", "VLD7", "VLD7S", "NONE"):
            with self.subTest(board=board):
                self.run_board(board, os.path.join(self.dir.name, board))

    def run_board(self, board, run_dir):
        os.makedirs(run_dir)
        run = RunScript(board, run_dir)
        if "Ctrl-C stops everything." not in run.out:
            code, out, err = run.stop()
            self.fail("no summary; status %s\n%s%s" % (code, out, err))
        try:
            expected = {name: ("not built" if name not in self.built
                               else "running" if name in ENABLED[board] else "disabled for this drone")
                        for name in SERVICES}
            expected["observer"] = "running"
            self.assertEqual(run.states, expected, run.out)
            if "gateway" in self.built:
                self.assertIn("REST gateway: " + GATEWAY + "/", run.out)
            # Only a five-character board loses its last character on the way: the summary says so.
            self.assertEqual('reads "VLD7" and the drone is selected as VLD7' in run.out, board == "VLD7S", run.out)
            # The camera's script hint only where the bridge, its only client, runs.
            self.assertEqual("camsim.in" in run.out, run.states["websocket"] == "running", run.out)
            for name, state in run.states.items():
                if state == "running":
                    asked, right, answer = call_service(name, run.states)
                    self.assertTrue(right, "%s: %s answered %r" % (name, asked, answer))
        finally:
            code, out, err = run.stop()
        self.assertEqual(code, 0, out + err)
        self.assertTrue(out.endswith("Stopped: every process has ended.\n"), out + err)
        for name, pid in run.pids():
            with self.assertRaises(ProcessLookupError, msg="%s (pid %d) outlived the stop" % (name, pid)):
                os.kill(pid, 0)
        for port in FIXED_PORTS:
            self.assertFalse(listening(port), "something still listens on [::1]:%d" % port)
        for name, state in list(run.states.items()):
            if state == "running" and name in DISPLAY:
                log = run.log(name)
                self.assertIn(DISPLAY[name] + " получен сигнал SIGINT, graceful shutdown...", log)
                self.assertNotIn("RuntimeError", log)

    def test_ctrl_c_on_a_terminal_stops_everything(self):
        run_dir = os.path.join(self.dir.name, "terminal")
        os.makedirs(run_dir)
        env = dict(os.environ, ZUV_RUN_DIR=run_dir, ZUV_BUILD_DIR=BINARY_DIR)
        pid, master = pty.fork()
        if pid == 0:  # the child: scripts/run on the terminal, told to stop if the test dies
            ctypes.CDLL(None).prctl(1, signal.SIGTERM)
            os.execve(os.path.join(TOP, "scripts", "run"), ["scripts/run", "--no-build", "--board", "VLD7"], env)
        try:
            shown = b""
            deadline = time.monotonic() + BOUND
            while b"Ctrl-C stops everything." not in shown and time.monotonic() < deadline:
                if not select.select([master], [], [], max(0.0, deadline - time.monotonic()))[0]:
                    break
                try:
                    shown += os.read(master, 65536)
                except OSError:  # the terminal has no writer left: scripts/run has ended
                    break
            self.assertIn(b"Ctrl-C stops everything.", shown)
            os.write(master, b"\x03")  # the terminal's interrupt character: SIGINT to its foreground group
            shown += read_terminal(master, BOUND)
            _, status = os.waitpid(pid, 0)
        finally:
            os.close(master)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, shown.decode())
        self.assertTrue(shown.endswith(b"Stopping...\r\nStopped: every process has ended.\r\n"), shown[-300:])
        with open(os.path.join(run_dir, "pids")) as f:
            for name, number in (line.split() for line in f):
                with self.assertRaises(ProcessLookupError, msg=name + " outlived the stop"):
                    os.kill(int(number), 0)
        with open(os.path.join(run_dir, "logs", "msp.log"), encoding="utf-8") as f:
            self.assertIn("MSP получен сигнал SIGINT, graceful shutdown...", f.read())

    def test_a_users_config_is_laid_over_the_generated_one_without_asking_setup(self):
        run_dir = os.path.join(self.dir.name, "own")
        os.makedirs(run_dir)
        with open(os.path.join(self.dir.name, "mine.toml"), "w") as f:
            f.write('[navigation.command.cmd_takeoff]\nnum_steps = 4242\n\n[gpio]\nport = 1\n')
        # A relative FILE is found from where scripts/run is called. scripts/setup would refuse this
        # interpreter: --no-build runs what is built without asking it.
        run = RunScript("TQ58", run_dir, args=("--config", "mine.toml"), cwd=self.dir.name,
                        env={"PYTHON312": "/nonexistent/python3.12"})
        try:
            self.assertIn("Ctrl-C stops everything.", run.out, run.out)
            self.assertIn("with %s laid over it" % os.path.join(self.dir.name, "mine.toml"), run.out)
            self.assertIn("your file points the ESP32 pin board away from the simulator: 127.0.0.1:1", run.out)
            self.assertNotIn("flight controller away", run.out)
            with open(os.path.join(run_dir, "config.toml"), "rb") as f:
                written = tomllib.load(f)
            self.assertEqual(written["navigation"], {"command": {"cmd_takeoff": {"num_steps": 4242}}})
            self.assertEqual(written["gpio"], {"address": "127.0.0.1", "port": 1})
            self.assertEqual(written["logger"], {"log_level": "debug"})
            self.assertEqual(written["msp"]["ip"], "127.0.0.1")
            # The configuration service serves the user's key: num_steps (field 4) is 4242.
            answer = grpc(50059, "/zuv.config.ConfigService/GetCommandTakeoffConfig")
            self.assertTrue(answer.startswith("OK ") and "209221" in answer, answer)
        finally:
            code, out, err = run.stop()
        self.assertEqual(code, 0, out + err)

    def test_a_config_that_cannot_be_read_stops_it_before_anything_starts(self):
        run_dir = os.path.join(self.dir.name, "bad")
        os.makedirs(run_dir)
        bad = os.path.join(self.dir.name, "bad.toml")
        with open(bad, "w") as f:
            f.write("[msp\n")
        for path, reason in ((bad, "line 1"), (os.path.join(self.dir.name, "missing.toml"), "No such file")):
            with self.subTest(path=path):
                run = RunScript("TQ58", run_dir, args=("--config", path))
                code, out, err = run.stop()
                self.assertEqual(code, 2, out + err)
                self.assertIn("--config %s: " % path, err)
                self.assertIn(reason, err)
                self.assertNotIn("Services:", out)

    def test_a_config_the_services_would_ignore_is_refused_in_one_line_before_anything_starts(self):
        # Each would send every service to the built-in defaults, whose links lead off the machine.
        cases = (  # the user's file, what the services' loader says of it
            ('[msp]\nport = "abc"\n', 'invalid type: found string "abc", expected i32 for key "default.msp.port"'),
            ("[msp]\nbaudrate = -1\n", 'invalid value signed int `-1`, expected u32 for key "default.msp.baudrate"'),
            ("gpio = 5\n", 'invalid type: found signed int `5`, expected struct GpioConfig for key "default.gpio"'),
            ('[[vision.blob.color]]\nname = "red"\nupper = [1, "x"]\n',
             'expected i32 for key "default.vision.blob.color.0.upper.1"'),
        )
        for number, (text, said) in enumerate(cases):
            with self.subTest(text=text):
                run_dir = os.path.join(self.dir.name, "refused%d" % number)
                os.makedirs(run_dir)
                path = os.path.join(run_dir, "mine.toml")
                with open(path, "w") as f:
                    f.write(text)
                run = RunScript("TQ58", run_dir, args=("--config", path), summary=False)
                code, out, err = run.finish()
                self.assertEqual((code, out), (2, ""), err)
                self.assertTrue(err.startswith("run: --config %s: the services would ignore it: " % path), err)
                self.assertIn(said, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertEqual(run.pids(), [])

    def test_without_a_build_it_says_to_build_first(self):
        # A fresh clone, and a build folder that is configured but has nothing built.
        empty = os.path.join(self.dir.name, "configured")
        os.makedirs(empty)
        for build in (os.path.join(self.dir.name, "fresh"), empty):
            with self.subTest(build=build):
                done = subprocess.run([os.path.join(TOP, "scripts", "run"), "--no-build"], capture_output=True, text=True,
                                      timeout=BOUND, env=dict(os.environ, ZUV_BUILD_DIR=build,
                                                              ZUV_RUN_DIR=os.path.join(self.dir.name, "unbuilt")))
                self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
                self.assertEqual(done.stderr, "run: nothing is built in %s: run scripts/run without --no-build\n" % build)

    def test_a_stop_at_any_moment_of_the_start_ends_as_quietly_as_one_after_it(self):
        # The moments: once the first simulator, the observer, the configuration service, the MSP
        # service, the gateway and the last of all have been started.
        for started in (1, 4, 5, 6, 9, 12):
            with self.subTest(started=started):
                run_dir = os.path.join(self.dir.name, "early%d" % started)
                os.makedirs(run_dir)
                run = RunScript("VLD7", run_dir, summary=False)
                seen = until(lambda: len(run.pids()), lambda n: n >= started or run.proc.poll() is not None, BOUND)
                code, out, err = run.stop()
                self.assertGreaterEqual(seen, started, out + err)
                self.assertEqual(code, 0, out + err)
                self.assertTrue(out.endswith("Stopping...\nStopped: every process has ended.\n"), out + err)
                for text in ("Traceback", "KeyboardInterrupt", "Exception ignored"):
                    self.assertNotIn(text, err)
                for name, pid in run.pids():
                    self.assertNotIn("Traceback", run.log(name), name)
                    with self.assertRaises(ProcessLookupError, msg="%s (pid %d) outlived the stop" % (name, pid)):
                        os.kill(pid, 0)

    def test_a_taken_service_port_is_refused_before_anything_starts(self):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as taken:
            # Connections of an earlier run may linger in TIME_WAIT on this port.
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("::1", 50051))
            taken.listen()
            run_dir = os.path.join(self.dir.name, "taken")
            os.makedirs(run_dir)
            run = RunScript("TQ58", run_dir)
            code, out, err = run.stop()
        self.assertEqual(code, 1)
        self.assertIn("50051", err)
        self.assertNotIn("Services:", out)
        # This namespace reserves the service ports, so there is nothing to note about them.
        self.assertNotIn("run: note:", err)

    def test_a_host_that_lets_connections_take_the_service_ports_is_told_so(self):
        # Each case in a namespace of its own with these settings and loopback down: scripts/run
        # notes what it finds, then can bind no service port and ends before starting anything.
        cases = (  # reserved ports, ephemeral range, whether a note is due
            ("", "32768 60999", True),
            ("50051-50055", "32768 60999", True),
            ("50051-50054,50059-50063", "32768 60999", False),  # every port a service binds
            ("50000-50100", "32768 60999", False),
            ("", "32768 50000", False),
        )
        for reserved, ephemeral, due in cases:
            with self.subTest(reserved=reserved, ephemeral=ephemeral):
                run_dir = tempfile.mkdtemp(dir=self.dir.name)
                setup = ("echo '%s' > /proc/sys/net/ipv4/ip_local_reserved_ports && "
                         "echo '%s' > /proc/sys/net/ipv4/ip_local_port_range && exec \"$@\"") % (reserved, ephemeral)
                done = subprocess.run(["unshare", "--net", "sh", "-c", setup, "namespace",
                                       os.path.join(TOP, "scripts", "run"), "--no-build"],
                                      env=dict(os.environ, ZUV_RUN_DIR=run_dir, ZUV_BUILD_DIR=BINARY_DIR),
                                      capture_output=True, text=True, timeout=BOUND)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn("already taken", done.stderr)
                self.assertEqual("run: note: this host does not reserve ports 50051-50063" in done.stderr, due,
                                 done.stderr)


if __name__ == "__main__":
    unittest.main()
