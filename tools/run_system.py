#!/usr/bin/python3
"""Runs the whole system on this machine against the simulated drone; scripts/run calls it after
the build. Run by Debian's /usr/bin/python3, whose grpcio asks the observer for each service's
state; the services themselves run under Python 3.12 through tools/launcher.py.

    run_system.py --build DIR --python PY312 [--board TQ58|VLD7|VLD7S|NONE] [--config FILE] [--run-dir DIR]

Every part is a process of its own in a process group of its own, with its output in
RUN_DIR/logs/NAME.log: the simulators (flight controller, ESP32 board, camera) on free loopback
ports, the observer, then the navigation and vision stand-ins and the seven services' other six
on their fixed [::1] ports. Once every service is running, disabled, failed or not built it prints
one line per service, the gateway's address and example calls. SIGINT (Ctrl-C), SIGTERM or SIGHUP stops
the services in the reverse order of their dependencies, then the observer, then the simulators;
the exit status is 0 when every process ended by itself and cleanly.
"""

import argparse
import ctypes
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import run_config
from launcher import OBSERVER, observer_listening, take_signals

TOOLS = os.path.dirname(os.path.abspath(__file__))
BOARDS = ("TQ58", "VLD7", "VLD7S", "NONE")
START_BOUND = 60.0  # seconds for every service to settle; the observer's own start limit is 20 s
STOP_BOUND = 15.0  # seconds each stage of the stop may take before its stragglers are killed
# Seconds a stop waits for a launcher to take its signal handlers (it says so on a pipe) before
# signalling it anyway: one signalled earlier would end as Python does, with a traceback.
READY_BOUND = 5.0

# The observer's services in its own order, each with its fixed address and the module function or
# stand-in that runs it. `kind` "service" runs through the launcher, "standin" is tools/standins.
SERVICES = (
    ("config", 50059, "service"),
    ("msp", 50051, "service"),
    ("vision", 50053, "standin"),
    ("nav", 50052, "standin"),
    ("gateway", 50061, "service"),
    ("websocket", 50062, "service"),
    ("gpio", 50063, "service"),
    ("dxl", 50054, "service"),
)
# Which field of the observer's DroneCapabilities enables each service (config, msp and the
# gateway are always enabled).
CAPABILITY_FIELDS = {"nav": (1,), "vision": (2,), "websocket": (4, 5), "gpio": (6,), "dxl": (7,)}
# The order of the stop: those that call others first, the observer after every service.
STOP_ORDER = (("gateway", "websocket", "gpio", "dxl"), ("nav", "vision"), ("msp",), ("config",), ("observer",))
MODULE_FILE = "zuv_api_core.cpython-312-x86_64-linux-gnu.so"
# Emulated add-on modules on the flight controller's bus (ID:KIND, tools/fcsim/README.md).
DXL_MODULES = ("1:button", "2:tilt", "3:color", "4:led_rgb", "5:dc2")


def die_with_parent():
    """Run in each child before exec: it is sent SIGTERM if this process dies without its stop."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class StopNote:
    """Ctrl-C, a kill or the terminal going away: noted whenever it comes, acted on where the work can
    end cleanly. A handler that raised could do so anywhere, even in a child between fork and exec."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self):
        self.asked = False
        self._wakeup = None

    def take(self):
        """Takes the signals, for good: a further one during the stop is only noted again."""
        self._wakeup, _, _ = take_signals(self.SIGNALS, self._note, {})

    def _note(self, signo, frame):
        self.asked = True

    def wait(self, seconds):
        """Sleeps `seconds`, less if a stop is asked for meanwhile; whether one has been. After `take`."""
        if not self.asked and select.select([self._wakeup], [], [], seconds)[0]:
            try:
                os.read(self._wakeup, 256)
            except BlockingIOError:
                pass
        return self.asked

    def check(self):
        """At a point where the start can be given up: raises Stopped if a stop has been asked for."""
        if self.asked:
            raise Stopped


class Stopped(Exception):
    pass


STOP = StopNote()


class Part:
    """One child process with its log file. A launcher (`says_ready`) is handed a pipe on which it
    says when it has taken its signal handlers; `ready` is the reading end until then."""

    def __init__(self, name, args, log_dir, env=None, cwd=None, stdin=subprocess.DEVNULL, says_ready=False):
        self.name = name
        self.log = os.path.join(log_dir, name + ".log")
        self.says_ready = says_ready
        self.ready = None
        passed = ()
        if says_ready:
            self.ready, write = os.pipe()
            env = dict(os.environ if env is None else env, ZUV_LAUNCHER_READY_FD=str(write))
            passed = (write,)
        try:
            with open(self.log, "wb") as out:
                self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=stdin, env=env, cwd=cwd,
                                             start_new_session=True, preexec_fn=die_with_parent, pass_fds=passed)
        finally:
            for fd in passed:
                os.close(fd)

    def alive(self):
        return self.proc.poll() is None

    def text(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for(self, pattern, seconds):
        """The first match of `pattern` in the log, waited for (bounded); None if the process ends first.
        Raises Stopped when a stop is asked for meanwhile."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = re.search(pattern, self.text())
            if found:
                return found
            if not self.alive():
                return None
            if STOP.wait(0.05):  # the next look at the log; the line is what is awaited
                raise Stopped
        return None


class System:
    def __init__(self, options):
        self.o = options
        self.build = os.path.abspath(options.build)
        self.run_dir = os.path.abspath(options.run_dir)
        self.log_dir = os.path.join(self.run_dir, "logs")
        self.parts = {}
        self.sims = {}
        self.controls = {}

    # ---- start ----

    def binary(self, folder, name):
        path = os.path.join(self.build, "tools", folder, name)
        return path if os.access(path, os.X_OK) else None

    def needed(self):
        """What every run needs of the build, by name: whether the build has it."""
        return {"the zuv_api_core module": os.path.exists(os.path.join(self.build, "python", MODULE_FILE)),
                "zuv_fcsim": self.binary("fcsim", "zuv_fcsim") is not None,
                "zuv_config_check": self.binary("config_check", "zuv_config_check") is not None}

    def start_simulators(self):
        fcsim = self.binary("fcsim", "zuv_fcsim")
        args = [fcsim, "--tcp", "127.0.0.1:0", "--board", self.o.board, "--stdin"]
        for module in DXL_MODULES:
            args += ["--dxl", module]
        self.sims["fc"] = self.record(Part("fcsim", args, self.log_dir, stdin=self.control("fcsim.in")))
        STOP.check()
        esp32 = self.binary("esp32sim", "zuv_esp32sim")
        if esp32:
            self.sims["esp32"] = self.record(Part("esp32sim", [esp32, "--tcp", "127.0.0.1:0"], self.log_dir))
            STOP.check()
        camera = self.binary("camsim", "zuv_camsim")
        if camera:
            self.sims["camera"] = self.record(Part("camsim", [camera, "--listen", "127.0.0.1:0"], self.log_dir,
                                                   stdin=self.control("camsim.in")))
            STOP.check()
        self.links = {}
        found = self.sims["fc"].wait_for(r"\(port (\d+)\)", 10)
        if not found:
            raise Failure("the flight-controller simulator did not start", self.sims["fc"])
        self.links["fc"] = int(found.group(1))
        if "esp32" in self.sims:
            found = self.sims["esp32"].wait_for(r"\(port (\d+)\)", 10)
            if not found:
                raise Failure("the ESP32 simulator did not start", self.sims["esp32"])
            self.links["esp32"] = int(found.group(1))
        if "camera" in self.sims:
            found = self.sims["camera"].wait_for(r"LISTENING (\S+)", 10)
            if not found:
                raise Failure("the camera emulator did not start", self.sims["camera"])
            self.links["camera"] = found.group(1)

    def control(self, name):
        """A named pipe in the run folder that feeds a simulator's standard input, so that anyone can
        script it while it runs (echo '108:delay=400' > build/run/fcsim.in). Opened for reading
        and writing, it never reaches its end while the simulator holds it, whoever writes."""
        path = os.path.join(self.run_dir, name)
        if os.path.exists(path):
            os.unlink(path)
        os.mkfifo(path)
        fd = os.open(path, os.O_RDWR)
        self.controls[name] = fd
        return fd

    def config_tables(self, links):
        """(the generated tables with the simulators at `links`, those with the user's file laid over them)."""
        # Every link of the built-in defaults that leads off the machine points at loopback here.
        generated = {
            "logger": {"log_level": self.o.log_level},
            "msp": {"transport": "tcp", "ip": "127.0.0.1", "port": links.get("fc", 9)},
            "gpio": {"address": "127.0.0.1", "port": links.get("esp32", 9)},
            "vision": {"camera": {"url": links.get("camera", "ws://127.0.0.1:9/")}},
        }
        if not self.o.config:
            return generated, generated
        try:
            return generated, run_config.overlay(generated, run_config.read_user_config(self.o.config))
        except ValueError as e:  # checked before the build, but it may have changed since
            raise Failure("--config %s: %s" % (self.o.config, e))

    def refusal_of_config(self):
        """What the services' own loader says of the user's file laid over the generated one, if it
        would not load it (they would then ignore the whole file); None when it would. The
        simulators' ports are not known yet; any port stands in for them."""
        _, merged = self.config_tables({})
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "config.toml"), "w", encoding="utf-8") as f:
                f.write(run_config.dumps(merged))
            try:
                done = subprocess.run([self.binary("config_check", "zuv_config_check"), folder],
                                      capture_output=True, text=True, timeout=60)
            except subprocess.TimeoutExpired:
                raise Failure("the configuration check did not answer")
        if done.returncode == 0:
            return None
        return done.stdout.strip() or "check failed with status %d: %s" % (done.returncode, done.stderr.strip())

    def write_config(self):
        generated, merged = self.config_tables(self.links)
        header = "# Written by scripts/run at every start; settings of your own go in a file of your own: scripts/run --config FILE\n"
        if self.o.config:
            header += "# with %s laid over it\n" % self.o.config
        self.links_away = run_config.links_away(generated, merged)
        self.config = os.path.join(self.run_dir, "config.toml")
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(run_config.dumps(merged, header))

    def service_env(self):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.path.join(self.build, "python")
        return env

    def record(self, part):
        # Every process started, for whoever checks that all of them have ended.
        with open(os.path.join(self.run_dir, "pids"), "a") as f:
            f.write("%s %d\n" % (part.name, part.proc.pid))
        return part

    def start_service(self, name):
        args = [self.o.python, os.path.join(TOOLS, "launcher.py"), name]
        self.parts[name] = self.record(Part(name, args, self.log_dir, env=self.service_env(), cwd=self.run_dir,
                                            says_ready=True))

    def start_standin(self, name):
        standin = self.binary("standins", "zuv_standin")
        if standin:
            args = [standin, name, "--observer", "[::1]:%d" % OBSERVER[1]]
            self.parts[name] = self.record(Part(name, args, self.log_dir))

    def start_services(self):
        self.start_service("observer")
        if not observer_listening(lambda: self.parts["observer"].alive() and not STOP.asked):
            STOP.check()
            raise Failure("the observer did not start listening", self.parts["observer"])
        # The others ask the observer once for permission and it holds them until their turn.
        for name, _, kind in SERVICES:
            STOP.check()
            if kind == "service":
                self.start_service(name)
            else:
                self.start_standin(name)
        STOP.check()

    # ---- states ----

    def states(self):
        """name -> state text, asked of the observer; None while a service is still on its way."""
        import grpc  # installed by scripts/setup, which runs after the arguments are checked

        ready = {}
        with grpc.insecure_channel("[::1]:%d" % OBSERVER[1]) as channel:
            def call(method, request):
                stub = channel.unary_unary("/zuv.observer.ObserverService/" + method,
                                           request_serializer=bytes, response_deserializer=bytes)
                return stub(request, timeout=5)

            for name, _, _ in SERVICES:
                try:
                    ready[name] = call("GetServiceReady", b"\x0a" + bytes([len(name)]) + name.encode()) == b"\x08\x01"
                except grpc.RpcError:
                    ready[name] = False
            try:
                capabilities = true_fields(call("GetDroneCapabilities", b""))
            except grpc.RpcError:
                capabilities = None  # no drone selected yet: every service counts as capable
        result = {}
        for name, _, _ in SERVICES:
            part = self.parts.get(name)
            capable = (capabilities is None or name not in CAPABILITY_FIELDS
                       or any(f in capabilities for f in CAPABILITY_FIELDS[name]))
            if part is None or (not part.alive() and "not available in this build" in part.text()):
                result[name] = "not built"
            elif ready[name] and not capable:
                result[name] = "disabled for this drone"
            elif ready[name] and part.alive():
                result[name] = "running"
            elif not part.alive():
                result[name] = self.ended_state(part)
            else:
                result[name] = None
        return result

    def ended_state(self, part):
        text = part.text()
        if "not available in this build" in text:
            return "not built"
        if part.proc.returncode == 0 and "disabled" in text:
            return "disabled for this drone"
        errors = re.findall(r"^%s: RuntimeError: (.*)$" % part.name, text, re.M)
        return "failed: " + (errors[-1] if errors else "ended with status %d" % part.proc.returncode)

    def settle(self):
        deadline = time.monotonic() + START_BOUND
        while True:
            states = self.states()
            if all(s is not None for s in states.values()) or time.monotonic() > deadline:
                return {n: s or "not ready after %d s" % START_BOUND for n, s in states.items()}
            if STOP.wait(0.1):  # the next look; the services' reports are what is awaited
                raise Stopped

    # ---- summary ----

    def summary(self, states):
        def unused(service):
            return "  (unused on this board)" if states[service] == "disabled for this drone" else ""

        lines = [f"Simulated drone, board {self.o.board}, on loopback (logs in {self.log_dir}):",
                 f"  flight controller  127.0.0.1:{self.links['fc']}",
                 "  add-on bus         modules " + ", ".join(m.replace(":", " ") for m in DXL_MODULES) + unused("dxl")]
        if "esp32" in self.links:
            lines.append(f"  ESP32 pin board    127.0.0.1:{self.links['esp32']}" + unused("gpio"))
        if "camera" in self.links:
            lines.append(f"  camera             {self.links['camera']}" + unused("websocket"))
        if self.o.board == "VLD7S":
            lines.append('  note: the flight controller\'s board identifier has four characters, so the MSP service '
                         'reads "VLD7" and the drone is selected as VLD7')
        if self.o.config:
            lines.append(f"Configuration: {self.config}, with {self.o.config} laid over it")
            for name, where in self.links_away:
                lines.append(f"  your file points the {name} away from the simulator: {where}")
        else:
            lines.append(f"Configuration: {self.config}")
        lines.append("Services:")
        lines.append("  %-10s [::1]:%d  %s" % ("observer", OBSERVER[1], "running"))
        for name, port, kind in SERVICES:
            extra = " (stand-in)" if kind == "standin" and states[name] == "running" else ""
            lines.append("  %-10s [::1]:%d  %s%s" % (name, port, states[name], extra))
        lines += self.examples(states)
        lines.append("Script the simulators while they run (each acknowledges in its log):")
        lines.append(f"  echo '108:delay=400' > {self.run_dir}/fcsim.in    (tools/fcsim/README.md)")
        if states["websocket"] == "running":  # the camera's only client
            lines.append(f"  echo 'stream off' > {self.run_dir}/camsim.in    (tools/camsim/main.cpp)")
        lines.append("Ctrl-C stops everything.")
        return "\n".join(lines) + "\n"

    def examples(self, states):
        gw = "http://[::1]:50061/zuv-api/gateway"
        post = "curl -s -X POST -H 'content-type: application/json'"
        grpc = os.path.join(TOOLS, "zuv_grpc.py")
        lines = []
        if states["gateway"] == "running":
            lines.append(f"REST gateway: {gw}/ (HTTP/1.1 and h2c). Try, from another terminal:")
            lines.append(f"  curl -s '{gw}/msp/attitude'")
            lines.append(f"  {post} -d '{{\"rc_channels\":[1500,1500,1000,1500]}}' '{gw}/msp/cmd/raw_rc'")
            if states["dxl"] == "running":
                lines.append(f"  {post} -d '{{\"start_id\":1,\"end_id\":10}}' '{gw}/dxl/scan'")
                lines.append(f"  {post} -d '{{\"id\":1}}' '{gw}/dxl/read_button'")
                lines.append(f"  {post} -d '{{\"id\":4,\"red\":255,\"green\":64,\"blue\":0}}' '{gw}/dxl/write_led_rgb'")
            if states["nav"] == "running":
                lines.append(f"  {post} -d '{{\"data\":2.0}}' '{gw}/nav/cmd/takeoff'")
            if states["vision"] == "running":
                lines.append(f"  curl -s '{gw}/vis/arucos'")
        else:
            lines.append("The REST gateway is %s. Call the MSP service over gRPC instead, for example:" % states["gateway"])
            lines.append(f"  {grpc} msp GetAttitude")
        if states["gpio"] == "running":
            lines.append("Pin 27 of the ESP32 through the GPIO service (gRPC; pins 32, 26 and 27):")
            lines.append(f"  {grpc} gpio SetPin 'pin: \"27\" value: 1'")
            lines.append(f"  {grpc} gpio GetPin 'pin: \"27\"'")
        if states["websocket"] == "running":
            lines.append("The camera's latest frame through the WebSocket bridge (gRPC), saved as a JPEG:")
            lines.append(f"  {grpc} websocket GetFrame --save jpeg_data frame.jpg")
        return lines

    def watch(self):
        """Until a stop is asked for (then raises Stopped): says once when a part that was running
        ends by itself."""
        watched = [p for p in list(self.parts.values()) + list(self.sims.values()) if p.alive()]
        # The next look; no event tells of a process group's end here.
        while not STOP.wait(0.5 if watched else 3600):
            for p in [p for p in watched if not p.alive()]:
                watched.remove(p)
                print("run: %s has ended (status %d); its log: %s" % (p.name, p.proc.returncode, p.log), flush=True)
        raise Stopped

    # ---- stop ----

    def stop(self):
        """Stops everything in order; returns the names of the processes that did not end cleanly."""
        troubled = []
        for stage in STOP_ORDER:
            parts = [self.parts[n] for n in stage if n in self.parts]
            troubled += stop_parts(parts, signal.SIGINT)
        # The camera emulator ends on "quit"; the others on SIGTERM.
        camera = self.sims.get("camera")
        if camera:
            if camera.alive():
                os.write(self.controls["camsim.in"], b"quit\n")
            troubled += stop_parts([camera], None)
        troubled += stop_parts([p for p in self.sims.values() if p is not camera], signal.SIGTERM)
        return troubled


class Failure(Exception):
    def __init__(self, text, part=None):
        super().__init__(text)
        self.part = part


def true_fields(message):
    """The numbers of the varint fields that are not zero in a flat message (DroneCapabilities)."""
    fields, i = set(), 0
    while i < len(message):
        key, i = varint(message, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = varint(message, i)
            if value:
                fields.add(number)
        elif wire == 2:
            size, i = varint(message, i)
            i += size
        else:
            raise ValueError("unexpected wire type %d" % wire)
    return fields


def varint(data, i):
    value, shift = 0, 0
    while True:
        byte = data[i]
        i += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, i


def stop_parts(parts, sig):
    """Signals every part still running (unless `sig` is None: it ends by itself), waits (bounded) and kills what remains. Returns the names
    of those that had to be killed or then ended with a failure status."""
    # Those that ended before the stop (disabled, not built, failed) were reported in the summary.
    parts = [p for p in parts if p.alive()]
    if sig is not None:
        wait_ready(parts)
        for p in parts:
            try:
                os.killpg(p.proc.pid, sig)
            except ProcessLookupError:  # it has ended meanwhile
                pass
    deadline = time.monotonic() + STOP_BOUND
    troubled = []
    for p in parts:
        try:
            p.proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(p.proc.pid, signal.SIGKILL)
            p.proc.wait()
            troubled.append(p.name + " (killed)")
            continue
        # A simulator or stand-in that the signal meets in the first moments of its start, before it
        # takes it, ends by it: that is the stop asked for, and it leaves nothing behind.
        ended_by_signal = sig is not None and p.proc.returncode == -sig and not p.says_ready
        if p.proc.returncode != 0 and not ended_by_signal:
            troubled.append("%s (status %d)" % (p.name, p.proc.returncode))
    return troubled


def wait_ready(parts):
    """Waits (bounded by READY_BOUND) until each launcher among `parts` has taken its signal handlers:
    it says so on its pipe, or the pipe closes as it ends."""
    waiting = [p for p in parts if p.ready is not None]
    deadline = time.monotonic() + READY_BOUND
    while waiting:
        left = deadline - time.monotonic()
        readable = select.select([p.ready for p in waiting], [], [], max(0.0, left))[0] if left > 0 else []
        if not readable:
            return
        for p in [p for p in waiting if p.ready in readable]:
            waiting.remove(p)
            os.close(p.ready)
            p.ready = None


def service_ports():
    return [OBSERVER[1]] + [p for _, p, _ in SERVICES]


def taken_ports():
    taken = []
    for port in service_ports():
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            # As the services bind: connections of a previous run that linger in TIME_WAIT are no obstacle.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("::1", port))
            except OSError:
                taken.append(port)
    return taken


def unreserved_ports():
    """The service ports that the kernel may give any client socket as its local port: inside this
    host's ephemeral range and not reserved from it. Such a socket keeps the service from binding."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = map(int, f.read().split())
        with open("/proc/sys/net/ipv4/ip_local_reserved_ports") as f:
            reserved = set()
            for part in f.read().replace(",", " ").split():  # "50051-50063,50070"
                first, _, last = part.partition("-")
                reserved.update(range(int(first), int(last or first) + 1))
    except (OSError, ValueError):
        return []
    return [p for p in service_ports() if low <= p <= high and p not in reserved]


def main(argv):
    parser = argparse.ArgumentParser(
        prog="scripts/run", usage="scripts/run [--board TQ58|VLD7|VLD7S|NONE] [--config FILE] [--no-build]",
        description="Runs the whole system on this machine against the simulated drone, on loopback.",
        epilog="Environment: JOBS (build parallelism), ZUV_LOG_LEVEL (default info), ZUV_RUN_DIR (config.toml, "
               "logs and the simulators' script pipes; default build/run), ZUV_BUILD_DIR (default build/release).")
    parser.add_argument("--board", choices=BOARDS, default="TQ58", metavar="BOARD",
                        help="the board the flight controller reports: TQ58 (default), VLD7, VLD7S or NONE")
    parser.add_argument("--config", metavar="FILE",
                        help="a config.toml of your own, laid over the generated one key by key (your keys win)")
    parser.add_argument("--no-build", action="store_true", help="run what is built, without building first")
    # Given by scripts/run itself.
    parser.add_argument("--build", help=argparse.SUPPRESS)
    parser.add_argument("--python", help=argparse.SUPPRESS)
    parser.add_argument("--run-dir", help=argparse.SUPPRESS)
    parser.add_argument("--log-level", default="info", help=argparse.SUPPRESS)
    parser.add_argument("--parse-only", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--caller-dir", default=os.getcwd(), help=argparse.SUPPRESS)
    options = parser.parse_args(argv)
    if options.config:
        # Relative to where scripts/run was called; read now, so that a bad file stops it before the build.
        options.config = os.path.normpath(os.path.join(options.caller_dir, options.config))
        try:
            run_config.read_user_config(options.config)
        except ValueError as e:
            parser.error("--config %s: %s" % (options.config, e))
    if options.parse_only:
        # Before the build: Python's own Ctrl-C, with which scripts/run ends too.
        return 0
    # From here on a stop may come at any moment; it ends as quietly as one after the start.
    STOP.take()
    if not (options.build and options.python and options.run_dir):
        parser.error("run it through scripts/run")

    system = System(options)
    needed = system.needed()
    missing = [name for name, there in needed.items() if not there]
    if missing:
        what = ("nothing is built in %s" % system.build if len(missing) == len(needed)
                else "%s lacks %s" % (system.build, ", ".join(missing)))
        sys.stderr.write("run: %s: run scripts/run without --no-build\n" % what)
        return 1
    if unreserved_ports():
        sys.stderr.write("run: note: this host does not reserve ports 50051-50063 from its ephemeral range, so a "
                         "connection may take one before its service binds it (README.md, \"Service ports\")\n")
    taken = taken_ports()
    if taken:
        sys.stderr.write("run: [::1] port(s) %s already taken: is the system already running?\n"
                         % ", ".join(map(str, taken)))
        return 1
    if options.config:
        # A file the services would not load would send each of them to the built-in defaults,
        # whose links lead off the machine.
        try:
            refusal = system.refusal_of_config()
        except Failure as e:
            sys.stderr.write("run: %s\n" % e)
            return 1
        if refusal:
            sys.stderr.write("run: --config %s: the services would ignore it: %s\n" % (options.config, refusal))
            return 2
    shutil.rmtree(system.log_dir, ignore_errors=True)
    os.makedirs(system.log_dir)
    with open(os.path.join(system.run_dir, "pids"), "w"):
        pass

    status = 0
    try:
        STOP.check()
        system.start_simulators()
        system.write_config()
        system.start_services()
        sys.stdout.write(system.summary(system.settle()))
        sys.stdout.flush()
        system.watch()
    except Stopped:
        # The terminal shows ^C where the cursor stood: the next line starts afresh.
        print("\nStopping..." if sys.stdout.isatty() else "Stopping...", flush=True)
    except Failure as e:
        sys.stderr.write("run: %s\n" % e)
        if e.part:
            sys.stderr.write(e.part.text())
        status = 1
    finally:
        # A further Ctrl-C is only noted again: it cannot cut the stop short.
        troubled = system.stop()
    if troubled:
        sys.stderr.write("run: did not end cleanly: %s (logs in %s)\n" % (", ".join(troubled), system.log_dir))
        return 1
    print("Stopped: every process has ended.")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
