"""websocket_runtime from start to end, each run in a process of its own beside a scripted observer
(grpcio, under Debian's /usr/bin/python3), the real configuration service and a camera: the camera
emulator, or once a camera written with python3-websockets. Runs in a network namespace with only
loopback, so the fixed ports are free."""

import os
import re
import signal
import subprocess
import time
import unittest

# Debian's python, which runs the scripted observer, also has websockets.
from service_runtime import BOUND, DEBIAN_PYTHON, Lines, Observer, StandardStartUp, grpc_call

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

WS_CAMERA = os.path.join(HERE, "ws_camera.py")
CAMSIM = os.path.join(os.environ.get("ZUV_BINARY_DIR", ""), "tools", "camsim", "zuv_camsim")
FRAME_320 = os.path.join(SOURCE, "tools", "camsim", "frames", "frame_320x240.jpg")
GREETING = '{"type":"proger_connect"}'
FIRST_PASS = [
    '{"data":{"POS":{"X":0.0,"Y":0.0,"Z":0.0}},"type":"proger_data"}',
    '{"data":{"FLAGS":0},"type":"proger_data"}',
    '{"data":{"COMMAND":""},"type":"proger_data"}',
    '{"data":{"API_PARTS":0},"type":"proger_data"}',
]


def get_frame():
    """GetFrame on the bridge: (width, height, size of the image), or the failure's text."""
    out = grpc_call("[::1]:50062", "/zuv.websocket.WebSocketBridge/GetFrame")
    if not out.startswith("OK"):
        return out
    data = bytes.fromhex(out[3:])
    fields, at = {}, 0
    while at < len(data):
        key, at = varint(data, at)
        if key & 7 == 2:
            size, at = varint(data, at)
            fields[key >> 3], at = data[at:at + size], at + size
        else:
            fields[key >> 3], at = varint(data, at)
    return fields.get(2, 0), fields.get(3, 0), len(fields.get(1, b""))


def varint(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, at


class WebSocketRuntime(StandardStartUp, unittest.TestCase):
    NAME, DISPLAY, NO_OBSERVER = "websocket", "WEBSOCKET", "transport error\n"
    DENIED_LINES = ("Websocket service disabled for current drone", "WEBSOCKET сервис остановлен")

    def setUp(self):
        super().setUp()
        self.write_config("ws://127.0.0.1:9/")  # loopback only, whatever a test does

    def write_config(self, camera_url):
        self.write_file("config.toml", '[logger]\nlog_level = "debug"\n[msp]\ntransport = "tcp"\nip = "127.0.0.1"\n'
                        'port = 9\n[gpio]\naddress = "127.0.0.1"\n[vision.camera]\nurl = "%s"\n' % camera_url)

    def handshake_calls(self):
        return [c for c in self.observer.all_calls() if not c.startswith("GetDroneState")]

    def test_start_up_failures(self):
        cases = [
            # (observer mode, configuration service, camera URL, error text, observer calls)
            ("permit", False, None, "WEBSOCKET ошибка code: 'The service is currently unavailable', "
             "message: \"transport error\", source: Connection refused",
             ["WaitForService websocket", "NotifyFailed websocket"]),
            ("permit", True, "ws://127.0.0.1:9/", "WEBSOCKET ошибка IO error: Connection refused (os error 111)",
             ["WaitForService config", "NotifyReady config", "WaitForService websocket", "NotifyFailed websocket"]),
            ("permit", True, "wss://127.0.0.1:9/", "WEBSOCKET ошибка URL error: TLS support not compiled in",
             ["WaitForService config", "NotifyReady config", "WaitForService websocket", "NotifyFailed websocket"]),
        ]
        for mode, with_config, url, error, calls in cases:
            with self.subTest(mode=mode, url=url):
                if url:
                    self.write_config(url)
                self.observer = Observer(mode) if mode else None
                config = self.service("config_runtime") if with_config else None
                try:
                    if config:
                        self.assertTrue(self.observer.seen("NotifyReady config"), self.observer.calls)
                    code, out, err = self.finish(self.service("websocket_runtime"))
                    self.assertNotEqual(code, 0)
                    self.assertIn("RuntimeError: " + error + "\n", err)
                    self.assertNotIn("RETURNED", out)
                finally:
                    if config:
                        config.send_signal(signal.SIGINT)
                        self.finish(config)
                    observed = self.handshake_calls() if self.observer else None
                    self.observer = None
                self.assertEqual(observed, calls)

    def serve_with_camera(self, url):
        """Observer, configuration service and bridge; returns the bridge once it is ready."""
        self.write_config(url)
        self.observer = Observer("permit")
        self.config = self.service("config_runtime")
        self.assertTrue(self.observer.seen("NotifyReady config"), self.observer.calls)
        bridge = self.service("websocket_runtime")
        self.assertTrue(self.observer.seen("NotifyReady websocket"), self.observer.calls)
        return bridge

    def stop(self, bridge):
        bridge.send_signal(signal.SIGINT)
        code, out, err = self.finish(bridge)
        self.assertEqual((code, out), (0, "RETURNED\n"), err)
        self.assertIn("WEBSOCKET получен сигнал SIGINT, graceful shutdown...", err)
        self.config.send_signal(signal.SIGINT)
        self.finish(self.config)
        self.assertNotIn("NotifyFailed websocket", self.observer.all_calls())

    def wait_frame(self, expected):
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            frame = get_frame()
            if frame == expected:
                return frame
            time.sleep(0.05)  # the next call; the frame is what is awaited
        return get_frame()

    @unittest.skipUnless(os.access(CAMSIM, os.X_OK), "the camera emulator is not built")
    def test_serves_frames_from_the_emulator_until_ctrl_c(self):
        camera = self.spawn([CAMSIM, "--listen", "127.0.0.1:0", "--frames", os.path.dirname(FRAME_320)],
                            stdin=subprocess.PIPE)
        lines = Lines(camera.stdout)
        self.assertTrue(lines.wait_for(lambda seen: seen and seen[0].startswith("LISTENING")), lines.seen)
        url = re.search(r"LISTENING (\S+)", lines.seen[0]).group(1)
        bridge = self.serve_with_camera(url)
        self.assertEqual(self.wait_frame((640, 480, os.path.getsize(os.path.join(os.path.dirname(FRAME_320), "frame_640x480.jpg")))),
                         (640, 480, 17171))
        self.assertTrue(lines.wait_for(lambda seen: len([l for l in seen if l.startswith("RECV text")]) >= 5), lines.seen)
        texts = [l[len("RECV text "):] for l in lines.seen if l.startswith("RECV text")]
        self.assertEqual(texts[:5], [GREETING] + FIRST_PASS)
        self.stop(bridge)

    def test_a_camera_written_with_python_websockets(self):
        camera = self.spawn([DEBIAN_PYTHON, WS_CAMERA, FRAME_320], stdin=subprocess.PIPE)
        lines = Lines(camera.stdout)
        self.assertTrue(lines.wait_for(lambda seen: seen and seen[0].startswith("LISTENING")), lines.seen)
        port = int(lines.seen[0].split()[1])
        bridge = self.serve_with_camera("ws://127.0.0.1:%d/camera" % port)
        self.assertEqual(self.wait_frame((320, 240, os.path.getsize(FRAME_320))), (320, 240, os.path.getsize(FRAME_320)))
        self.assertTrue(lines.wait_for(lambda seen: len(seen) >= 6), lines.seen)
        self.assertEqual(lines.seen[1:6], ["RECV text " + t for t in [GREETING] + FIRST_PASS])
        self.stop(bridge)


if __name__ == "__main__":
    unittest.main()
