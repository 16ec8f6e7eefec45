"""The whole system as a client uses it, once per board: scripts/run with every simulator, then
MSP reads and commands through the REST gateway, the add-on modules (scan, read, write), the
ESP32 pins, camera frames and the drone-state messages the camera receives, and the navigation
and vision routes. What a board enables must work; what it lacks must be refused as a client
sees it, and its service must have ended as disabled. Runs in a network namespace with only
loopback, after the release build."""

import json
import os
import subprocess
import tempfile
import unittest

from support import BINARY_DIR, DISPLAY, ENABLED, TOP, RunScript, built_services, first_frame, grpc, grpc_raw, rest, until


def rest_json(path, body=None):
    status, text = rest(path, body)
    try:
        return status, json.loads(text) if text else None
    except ValueError:
        return status, text


def set_then_get_pin():
    # SetPin {pin "27", value 1}, then GetPin {pin "27"}.
    grpc_raw(50063, "/zuv.gpio.GpioService/SetPin", "0a0232371001")
    return grpc(50063, "/zuv.gpio.GpioService/GetPin", "27")


def zuv_grpc(*args, stdout=subprocess.PIPE):
    """tools/zuv_grpc.py as a user runs it: (exit status, output, error output)."""
    done = subprocess.run([os.path.join(TOP, "tools", "zuv_grpc.py"), *args], stdout=stdout, stderr=subprocess.PIPE,
                          text=True, timeout=60, env=dict(os.environ, ZUV_BUILD_DIR=BINARY_DIR))
    return done.returncode, done.stdout, done.stderr


def zuv_grpc_to_nobody(*args):
    """As `zuv_grpc`, with its output going into a pipe that nobody reads any more (`| head -0`)."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        return zuv_grpc(*args, stdout=write_end)
    finally:
        os.close(write_end)


def saved_frame(system):
    """tools/zuv_grpc.py's answer to GetFrame saved as a file, and the file's first two bytes."""
    first_frame(camera_wait(system))
    path = os.path.join(system.run_dir, "frame.jpg")
    answer = zuv_grpc("websocket", "GetFrame", "--save", "jpeg_data", path)
    if answer[0] != 0:
        return answer, None
    with open(path, "rb") as f:
        return answer, f.read(2)


def unwritable_frame(system):
    """tools/zuv_grpc.py's answer to GetFrame saved into a folder that does not exist."""
    first_frame(camera_wait(system))
    return zuv_grpc("websocket", "GetFrame", "--save", "jpeg_data", "/nonexistent/folder/frame.jpg")


def arming(system):
    """status_ex's ARM mode bit and arming flags after the arm switch (channel 5) on with the
    throttle (channel 3) low, then off."""
    flags = []
    for switch in (2000, 1000):
        rest_json("/msp/cmd/raw_rc", {"rc_channels": [1500, 1500, 1000, 1500, switch]})
        status, body = rest_json("/msp/status_ex")
        flags.append((status, body["active_modes_low"] & 1, body["arming_flags"] & 4) if status == 200 else status)
    return flags


def frame(system):
    """GetFrame's reply: the JPEG's first two bytes and its size, or the failure text."""
    answer = first_frame(10 if "websocket" in ENABLED[system.board] else 0)
    if not answer.startswith("OK 0a"):
        return answer
    data = bytes.fromhex(answer[3:])
    size, i, shift = 0, 1, 0
    while True:  # the length of field 1, a varint
        size |= (data[i] & 0x7F) << shift
        shift += 7
        i += 1
        if not data[i - 1] & 0x80:
            break
    return data[i:i + 2].hex(), size


def camera_wait(system):
    # Messages are waited for where the board has the bridge; elsewhere the log is read as it is.
    return 10 if "websocket" in ENABLED[system.board] else 0


def refused_rest(answer, system=None):
    # A backend that is not there: an empty 500.
    return answer == (500, None)


def refused_grpc(answer, system=None):
    return isinstance(answer, str) and answer.startswith("UNAVAILABLE")


# (service it needs, what, the call, what a working answer is, what a refused one is)
ROWS = (
    ("msp", "GET /msp/attitude", lambda r: rest_json("/msp/attitude"),
     lambda a, r: a[0] == 200 and set(a[1]) == {"pitch", "roll", "yaw"}, None),
    ("msp", "GET /msp/board_info reports the board's four characters, and the fields after them",
     lambda r: rest_json("/msp/board_info"),
     lambda a, r: a[0] == 200 and a[1]["board_identifier"] == r.board[:4] and a[1].get("hardware_revision", 0) == 0
     and a[1]["target_name"] == "ZUV_SIM_F7", None),
    ("msp", "tools/zuv_grpc.py into a pipe nobody reads says so in one line", lambda r: zuv_grpc_to_nobody("msp", "GetAttitude"),
     lambda a, r: a == (1, None, "zuv_grpc: the output was closed before the reply was written\n"), None),
    # The observer's telemetry copies the selected board into the drone state on its next pass.
    ("msp", "the observer's drone state names the board the MSP service read",
     lambda r: until(lambda: grpc(50060, "/zuv.observer.ObserverService/GetDroneState"),
                     lambda a: r.board[:4].encode().hex() in a, 10),
     lambda a, r: a.startswith("OK ") and r.board[:4].encode().hex() in a, None),
    ("msp", "GET /msp/status_ex", lambda r: rest_json("/msp/status_ex"),
     lambda a, r: a[0] == 200 and "arming_flags" in a[1], None),
    ("msp", "POST /msp/cmd/name, then GET /msp/name",
     lambda r: (rest_json("/msp/cmd/name", {"craft_name": "E2E " + r.board}), rest_json("/msp/name")),
     lambda a, r: a == ((200, {}), (200, {"craft_name": "E2E " + r.board})), None),
    # GetRC answers channels 3 and 4 in the other order than SetRawRC takes them.
    ("msp", "POST /msp/cmd/raw_rc, then GET /msp/rc",
     lambda r: (rest_json("/msp/cmd/raw_rc", {"rc_channels": [1500, 1400, 1000, 1600, 1200]}), rest_json("/msp/rc")),
     lambda a, r: a[0] == (200, {}) and a[1][0] == 200 and a[1][1]["rc_channels"][:5] == [1500, 1400, 1600, 1000, 1200],
     None),
    ("msp", "channel 5 above 1700 with the throttle low arms, as the status shows; below disarms", arming,
     lambda a, r: a == [(200, 1, 4), (200, 0, 0)], None),
    ("msp", "POST /msp/cmd/raw_rc with too few channels is an empty 500, logged by the gateway",
     lambda r: (rest_json("/msp/cmd/raw_rc", {"rc_channels": [1500]}),
                r.wait_log("gateway", "fewer channels were received than expected; >=4 were expected, but 1 were received", 10)),
     lambda a, r: a == ((500, None), True), None),
    ("msp", "POST /msp/cmd/head with a negative heading is rejected by the gateway",
     lambda r: rest("/msp/cmd/head", {"heading": -1}),
     lambda a, r: a[0] == 422 and "invalid value" in a[1], None),
    ("dxl", "POST /dxl/scan finds the five modules", lambda r: rest_json("/dxl/scan", {"start_id": 1, "end_id": 8}),
     lambda a, r: a == (200, {"found_ids": [1, 2, 3, 4, 5]}), refused_rest),
    ("dxl", "POST /dxl/ping of a module and of an empty id",
     lambda r: (rest_json("/dxl/ping", {"id": 3}), rest_json("/dxl/ping", {"id": 9})),
     lambda a, r: a[0] == (200, {"found": True}) and a[1][0] == 200 and not a[1][1].get("found"),
     lambda a, r: a == ((500, None), (500, None))),
    ("dxl", "POST /dxl/read_button", lambda r: rest_json("/dxl/read_button", {"id": 1}),
     lambda a, r: a[0] == 200 and set(a[1]) == {"data"}, refused_rest),
    ("dxl", "POST /dxl/read_tilt_sensor", lambda r: rest_json("/dxl/read_tilt_sensor", {"id": 2}),
     lambda a, r: a[0] == 200 and set(a[1]) == {"x", "y"}, refused_rest),
    ("dxl", "POST /dxl/write_led_rgb", lambda r: rest_json("/dxl/write_led_rgb", {"id": 4, "red": 255, "green": 64, "blue": 0}),
     lambda a, r: a == (200, {"success": True}), refused_rest),
    ("dxl", "POST /dxl/read_button of an absent module is an empty 500", lambda r: rest_json("/dxl/read_button", {"id": 9}),
     lambda a, r: a == (500, None), refused_rest),
    ("gpio", "SetPin 27 to 1, then GetPin 27", lambda r: set_then_get_pin(),
     lambda a, r: a == "OK 08011001", refused_grpc),
    ("gpio", "tools/zuv_grpc.py sets pin 26 and reads it back; pin 5 is refused",
     lambda r: (zuv_grpc("gpio", "SetPin", 'pin: "26" value: 300'), zuv_grpc("gpio", "GetPin", 'pin: "26"'),
                zuv_grpc("gpio", "GetPin", 'pin: "5"')),
     lambda a, r: a[:2] == ((0, "success: true\nvalue: 300\n", ""),) * 2 and a[2] == (1, "", "INVALID_ARGUMENT: Invalid pin: 5\n"),
     lambda a, r: all(code == 1 and err.startswith("UNAVAILABLE") for code, _, err in a)),
    ("websocket", "tools/zuv_grpc.py saves the camera's frame as a JPEG file", saved_frame,
     lambda a, r: a[0][0] == 0 and "jpeg_data: <" in a[0][1] and a[1] == b"\xff\xd8",
     lambda a, r: a[0][0] == 1 and a[0][2].startswith("UNAVAILABLE")),
    ("websocket", "tools/zuv_grpc.py says in one line that it cannot save the frame", unwritable_frame,
     lambda a, r: a == (1, "", "zuv_grpc: cannot write /nonexistent/folder/frame.jpg: No such file or directory\n"),
     lambda a, r: a[0] == 1 and a[2].startswith("UNAVAILABLE")),
    ("websocket", "GetFrame serves a JPEG from the camera", frame,
     lambda a, r: isinstance(a, tuple) and a[0] == "ffd8" and a[1] > 100, refused_grpc),
    ("websocket", "the camera receives the connect message and drone-state messages",
     lambda r: (r.wait_log("camsim", 'RECV text {"type":"proger_connect"}', camera_wait(r)),
                r.wait_log("camsim", '"type":"proger_data"', camera_wait(r))),
     lambda a, r: a == (True, True), lambda a, r: "RECV text" not in r.log("camsim")),
    ("nav", "POST /nav/cmd/takeoff", lambda r: rest_json("/nav/cmd/takeoff", {"data": 2.0}),
     lambda a, r: a[0] == 200 and "status" in a[1], refused_rest),
    ("nav", "POST /nav/cmd/move", lambda r: rest_json("/nav/cmd/move", {"x": 1.0, "y": 0.5, "z": 2.0}),
     lambda a, r: a[0] == 200 and "status" in a[1], refused_rest),
    ("vision", "GET /vis/arucos", lambda r: rest_json("/vis/arucos"),
     lambda a, r: a[0] == 200 and "markers" in a[1], refused_rest),
    ("vision", "GET /vis/camera_parameters", lambda r: rest_json("/vis/camera_parameters"),
     lambda a, r: a[0] == 200 and isinstance(a[1], dict), refused_rest),
)

# The debug line each service writes when the observer disables it.
DISABLED_LINE = {"gpio": "GPIO disabled", "dxl": "DXL disabled", "websocket": "Websocket service disabled for current drone"}


class BoardTest:
    """The checks of one board; the classes below name the board."""

    board = None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.built = built_services(cls.dir.name)
        run_dir = os.path.join(cls.dir.name, "run")
        os.makedirs(run_dir)
        cls.system = RunScript(cls.board, run_dir)
        cls.system.board = cls.board

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.system.stop()
        cls.dir.cleanup()
        if code != 0 or not out.endswith("Stopped: every process has ended.\n"):
            raise AssertionError("scripts/run did not stop cleanly: %s\n%s%s" % (code, out, err))

    def setUp(self):
        self.assertIn("Ctrl-C stops everything.", self.system.out, self.system.out)

    def test_calls_as_a_client(self):
        for service, what, call, works, refused in ROWS:
            if service not in self.built:
                continue
            with self.subTest(service=service, call=what):
                answer = call(self.system)
                if service in ENABLED[self.board]:
                    self.assertTrue(works(answer, self.system), "%s answered %r" % (what, answer))
                else:
                    self.assertTrue((refused or refused_rest)(answer, self.system),
                                    "%s should be refused, answered %r" % (what, answer))

    def test_disabled_services_ended_as_disabled(self):
        for service, line in DISABLED_LINE.items():
            if service in ENABLED[self.board] or service not in self.built:
                continue
            with self.subTest(service=service):
                log = self.system.log(service)
                self.assertIn(line, log)
                self.assertIn(DISPLAY[service] + " сервис остановлен", log)
                self.assertFalse(self.system.alive(service))

    def test_every_enabled_part_still_runs(self):
        for service in ENABLED[self.board] & self.built:
            with self.subTest(service=service):
                self.assertTrue(self.system.alive(service), self.system.log(service))


class TQ58(BoardTest, unittest.TestCase):
    board = "TQ58"


class VLD7(BoardTest, unittest.TestCase):
    board = "VLD7"


class VLD7S(BoardTest, unittest.TestCase):
    board = "VLD7S"


class NoBoard(BoardTest, unittest.TestCase):
    board = "NONE"


if __name__ == "__main__":
    unittest.main()
