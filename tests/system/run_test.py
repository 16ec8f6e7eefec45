"""scripts/run itself, for each board: the services the board enables run and answer one call
each, those it lacks are disabled, and SIGINT ends every process it started. Runs in a network
namespace with only loopback, after the release build (scripts/run is told not to build)."""

import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
BINARY_DIR = os.environ.get("ZUV_BINARY_DIR", os.path.join(TOP, "build", "release"))
DEBIAN_PYTHON = "/usr/bin/python3"  # has grpcio
GRPC_CALL = os.path.join(TOP, "tests", "config", "grpc_call.py")
GATEWAY = "http://[::1]:50061/zuv-api/gateway"
BOUND = 90  # seconds for the whole start or the whole stop

SERVICES = ("config", "msp", "vision", "nav", "gateway", "websocket", "gpio", "dxl")
# What each board enables; the others are disabled for it. The flight controller's board
# identifier has four characters, so a VLD7S board is read as "VLD7" and selected as such.
ENABLED = {
    "TQ58": {"config", "msp", "vision", "nav", "gateway", "websocket"},
    "VLD7": {"config", "msp", "nav", "gateway", "gpio", "dxl"},
    "VLD7S": {"config", "msp", "nav", "gateway", "gpio", "dxl"},
    "NONE": {"config", "msp", "gateway"},
}
DISPLAY = {"config": "CONFIG", "msp": "MSP", "gateway": "GATEWAY", "websocket": "WEBSOCKET", "gpio": "GPIO",
           "dxl": "DXL", "observer": "OBSERVER"}
FIXED_PORTS = (50051, 50052, 50053, 50054, 50059, 50060, 50061, 50062, 50063)


def grpc(port, method, text=None):
    args = [DEBIAN_PYTHON, GRPC_CALL, "[::1]:%d" % port, method] + ([text] if text is not None else [])
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout.strip()


def rest(path, body=None):
    """(status, body) of one request to the gateway; POST when `body` is given."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(GATEWAY + path, data=data, method="GET" if body is None else "POST",
                                     headers={"content-type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def built_services(cwd):
    """The module's services that this build has: the others raise at once, saying so."""
    probe = ("import zuv_api_core\n"
             "for name in %r:\n"
             "    try:\n"
             "        getattr(zuv_api_core, name + '_runtime')()\n"
             "    except RuntimeError as e:\n"
             "        print(name, 'not available in this build' in str(e))\n") % (("gateway", "websocket", "dxl"),)
    out = subprocess.run([sys.executable, "-c", probe], cwd=cwd, capture_output=True, text=True, timeout=60).stdout
    built = {"config", "msp", "gpio"}
    built |= {line.split()[0] for line in out.splitlines() if line.endswith("False")}
    if os.access(os.path.join(BINARY_DIR, "tools", "standins", "zuv_standin"), os.X_OK):
        built |= {"nav", "vision"}
    return built


def listening(port):
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        return s.connect_ex(("::1", port)) == 0


class RunScript:
    """scripts/run --no-build in a folder of its own, read until it has printed its summary."""

    def __init__(self, board, run_dir):
        env = dict(os.environ, ZUV_RUN_DIR=run_dir, ZUV_BUILD_DIR=BINARY_DIR, ZUV_LOG_LEVEL="debug")
        self.run_dir = run_dir
        self.proc = subprocess.Popen([os.path.join(TOP, "scripts", "run"), "--no-build", "--board", board],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        # Read from the descriptor itself: a buffered reader would hold lines that select cannot see.
        seen = b""
        deadline = time.monotonic() + BOUND
        while b"Ctrl-C stops everything." not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(self.proc.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                break
            seen += chunk
        self.out = seen.decode()
        self.states = dict(re.findall(r"^  (\w+) +\[::1\]:\d+  (.*?)(?: \(stand-in\))?$", self.out, re.M))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            out, err = self.proc.communicate(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, self.out + out.decode(), err.decode()

    def pids(self):
        with open(os.path.join(self.run_dir, "pids")) as f:
            return [(name, int(pid)) for name, pid in (line.split() for line in f)]

    def log(self, name):
        with open(os.path.join(self.run_dir, "logs", name + ".log"), encoding="utf-8", errors="replace") as f:
            return f.read()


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
        answer = grpc(50062, "/zuv.websocket.WebSocketBridge/GetFrame")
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
        with open(os.path.join(self.dir.name, "config.toml"), "w") as f:
            f.write('[msp]\nip = "127.0.0.1"\n[gpio]\naddress = "127.0.0.1"\n[vision.camera]\nurl = "ws://127.0.0.1:9/"\n')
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

    def test_a_taken_service_port_is_refused_before_anything_starts(self):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as taken:
            taken.bind(("::1", 50051))
            taken.listen()
            run_dir = os.path.join(self.dir.name, "taken")
            os.makedirs(run_dir)
            run = RunScript("TQ58", run_dir)
            code, out, err = run.stop()
        self.assertEqual(code, 1)
        self.assertIn("50051", err)
        self.assertNotIn("Services:", out)


if __name__ == "__main__":
    unittest.main()
