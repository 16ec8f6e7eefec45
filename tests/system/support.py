"""What the system tests share: scripts/run started and stopped, calls through the REST gateway and
over gRPC (grpcio under Debian's /usr/bin/python3), and bounded waits."""

import ctypes
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time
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
    """One unary call with field 1 set to `text` (or the empty message): "OK <reply hex>" or
    "<status code name> <message>"."""
    args = [DEBIAN_PYTHON, GRPC_CALL, "[::1]:%d" % port, method] + ([text] if text is not None else [])
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout.strip()


RAW_CALL = """
import sys, grpc
with grpc.insecure_channel(sys.argv[1]) as channel:
    call = channel.unary_unary(sys.argv[2], request_serializer=bytes, response_deserializer=bytes)
    try:
        print("OK", call(bytes.fromhex(sys.argv[3]), timeout=10).hex())
    except grpc.RpcError as e:
        print(e.code().name, e.details())
"""


def grpc_raw(port, method, request_hex):
    """As `grpc`, with the request's bytes given in hex."""
    args = [DEBIAN_PYTHON, "-c", RAW_CALL, "[::1]:%d" % port, method, request_hex]
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout.strip()


def until(probe, done, seconds):
    """Repeats `probe` until `done(answer)`, at most `seconds`; returns the last answer."""
    deadline = time.monotonic() + seconds
    while True:
        answer = probe()
        if done(answer) or time.monotonic() > deadline:
            return answer
        time.sleep(0.1)  # the next attempt; the answer is what is awaited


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


# For processes a test starts itself: every link at loopback.
LOOPBACK_CONFIG = '[msp]\nip = "127.0.0.1"\n[gpio]\naddress = "127.0.0.1"\n[vision.camera]\nurl = "ws://127.0.0.1:9/"\n'


def built_services(cwd):
    """The module's services that this build has: the others raise at once, saying so. Nothing
    listens yet, so a built service ends at once too, failing to reach the observer."""
    with open(os.path.join(cwd, "config.toml"), "w") as f:
        f.write(LOOPBACK_CONFIG)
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
    """scripts/run --no-build in a folder of its own, read until it has printed its summary (unless
    `summary` is false). `args` are more arguments, `env` more environment, `cwd` the folder it is
    called from."""

    def __init__(self, board, run_dir, args=(), env=None, cwd=None, summary=True):
        env = dict(os.environ, ZUV_RUN_DIR=run_dir, ZUV_BUILD_DIR=BINARY_DIR, ZUV_LOG_LEVEL="debug", **(env or {}))
        self.run_dir = run_dir
        # If the test process dies, scripts/run is told to stop (the parent-death signal survives exec).
        self.proc = subprocess.Popen([os.path.join(TOP, "scripts", "run"), "--no-build", "--board", board, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd,
                                     preexec_fn=lambda: ctypes.CDLL(None).prctl(1, signal.SIGTERM))
        self.out = ""
        if summary:
            self.read_until("Ctrl-C stops everything.", BOUND)
        self.states = dict(re.findall(r"^  (\w+) +\[::1\]:\d+  (.*?)(?: \(stand-in\))?$", self.out, re.M))

    def read_until(self, text, seconds):
        """Reads what scripts/run prints until `text` has appeared (bounded); whether it did."""
        # Read from the descriptor itself: a buffered reader would hold lines that select cannot see.
        seen = b""
        deadline = time.monotonic() + seconds
        while text.encode() not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(self.proc.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                break
            seen += chunk
        self.out += seen.decode()
        return text.encode() in seen

    def stop(self):
        """SIGINT, then as `finish`."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.finish()

    def finish(self):
        """Waits (bounded) until it ends: (exit status, everything it printed, its error output)."""
        try:
            out, err = self.proc.communicate(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, self.out + out.decode(), err.decode()

    def pids(self):
        """(name, pid) of each process started so far."""
        try:
            with open(os.path.join(self.run_dir, "pids")) as f:
                return [(name, int(pid)) for name, pid in (line.split() for line in f)]
        except FileNotFoundError:  # nothing started yet
            return []

    def log(self, name):
        with open(os.path.join(self.run_dir, "logs", name + ".log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_log(self, name, text, seconds=BOUND, count=1):
        """Whether `text` shows up (at least `count` times) in a part's log within `seconds`."""
        return until(lambda: self.log(name).count(text), lambda n: n >= count, seconds) >= count

    def pid(self, name):
        return dict(self.pids())[name]

    def feed(self, simulator, line):
        """A line to a simulator's standard input (fcsim or camsim) through its named pipe."""
        with open(os.path.join(self.run_dir, simulator + ".in"), "w") as f:
            f.write(line + "\n")

    def script_fc(self, line):
        """A script line for the flight controller, in force once this returns (or False)."""
        count = self.log("fcsim").count("fcsim: scripted " + line)
        self.feed("fcsim", line)
        return self.wait_log("fcsim", "fcsim: scripted " + line, 10, count + 1)

    def config_value(self, key):
        with open(os.path.join(self.run_dir, "config.toml")) as f:
            return re.search(r"^%s = (.*)$" % key, f.read(), re.M).group(1)

    def alive(self, name):
        """Whether the part runs: neither gone nor ended and waiting to be reaped."""
        try:
            with open("/proc/%d/stat" % self.pid(name)) as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False


def first_frame(seconds=10):
    """GetFrame's answer once the bridge holds a frame: it is ready after its first camera
    connection, and the first image may come a moment later (bounded)."""
    return until(lambda: grpc(50062, "/zuv.websocket.WebSocketBridge/GetFrame"), lambda a: not a.startswith("UNAVAILABLE"),
                 seconds)
