"""gateway_runtime from start to end, each run in a process of its own against a scripted
observer: no observer, refusals, a busy port, a failed readiness report, backends down, a
signal, and a restart at once on the same port. Runs in a network namespace with only
loopback, so the fixed ports are free."""

import http.client
import os
import resource
import select
import signal
import socket
import subprocess
import threading
import time
import unittest

from service_runtime import BOUND, Observer, StandardStartUp

CONFIG = ('[msp]\nip = "127.0.0.1"\n[gpio]\naddress = "127.0.0.1"\n[vision.camera]\nurl = "ws://127.0.0.1:9/"\n'
          '[logger]\nlog_level = "debug"\n')
STANDIN = os.path.join(os.environ.get("ZUV_BINARY_DIR", ""), "tools", "standins", "zuv_standin")


def request(method, path, headers=None, body=None):
    conn = http.client.HTTPConnection("::1", 50061, timeout=20)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


class GatewayRuntime(StandardStartUp, unittest.TestCase):
    NAME, DISPLAY, NO_OBSERVER = "gateway", "GATEWAY", "не удалось подключиться к observer\n"

    def setUp(self):
        super().setUp()
        self.write_file("config.toml", CONFIG)

    def assert_start_error(self, text):
        # Every refusal before the permission ends the start before the gateway says it may start.
        err = super().assert_start_error(text)
        self.assertNotIn("Gateway Service allowed to start by Observer", err)
        return err

    def standin(self, *args):
        proc = subprocess.Popen([STANDIN, *args], stdout=subprocess.PIPE, text=True)
        self.procs.append(proc)
        line = proc.stdout.readline()  # bounded: the stand-in listens or exits at once
        self.assertTrue(line.startswith("listening "), line)
        return proc

    def test_denied_by_the_observer(self):
        # The gateway has nothing to do without its permission: a denial is its error.
        self.observer = Observer("deny")
        self.assert_start_error("code: 'The caller does not have permission to execute the specified operation', "
                                "message: \"config disabled for current drone\"\n")
        self.assertEqual(self.observer.rest(), ["WaitForService gateway"])

    def test_failures_after_the_permission_are_reported(self):
        cases = [
            ("busy", "permit", "GATEWAY ошибка не удалось забиндить gateway\n",
             ["WaitForService gateway", "NotifyFailed gateway"]),
            ("ready refused", "fail-ready",
             "GATEWAY ошибка code: 'The service is currently unavailable', message: \"not ready for you\"\n",
             ["WaitForService gateway", "NotifyReady gateway", "NotifyFailed gateway"]),
        ]
        for name, mode, text, calls in cases:
            with self.subTest(name):
                self.observer = Observer(mode)
                with socket.socket(socket.AF_INET6) as busy:
                    if name == "busy":
                        busy.bind(("::1", 50061))
                        busy.listen()
                    code, out, err = self.finish(self.start_service())
                self.assertNotEqual(code, 0)
                self.assertIn(text, err)
                # Only a failed bind says which address it was and why.
                self.assertEqual("ERROR    cannot listen on [::1]:50061: Address already in use\n" in err,
                                 name == "busy", err)
                self.assertIn("Gateway Service allowed to start by Observer", err)
                self.assertEqual(self.observer.rest(), calls)
                self.observer = None

    def test_serves_with_backends_down_and_restarts_at_once(self):
        self.standin("vision", "--listen", "[::1]:50053")
        self.observer = Observer("permit")
        began = time.monotonic()
        proc = self.start_service()
        self.observer.expect("WaitForService gateway")
        self.observer.expect("NotifyReady gateway")
        # Three attempts, each followed by a 500 ms pause, for the backends that are down.
        self.assertGreaterEqual(time.monotonic() - began, 1.5)
        self.assertEqual(request("GET", "/zuv-api/gateway/vis/camera_parameters")[0], 200)
        self.assertEqual(request("POST", "/zuv-api/gateway/nav/cmd/land", {"Content-Type": "application/json"}, b"{}"),
                         (500, b""))
        with socket.socket(socket.AF_INET) as v4:
            self.assertNotEqual(v4.connect_ex(("127.0.0.1", 50061)), 0)
        # The server closes this connection first, so its side of it lingers in TIME_WAIT.
        self.assertEqual(request("GET", "/zuv-api/gateway/vis/blobs", {"Connection": "close"})[0], 200)
        proc.send_signal(signal.SIGINT)
        code, out, err = self.finish(proc)
        self.assertEqual((code, out), (0, "RETURNED\n"), err)
        self.assertIn("GATEWAY получен сигнал SIGINT, graceful shutdown...", err)
        for address, attempts in (("[::1]:50051", 3), ("[::1]:50052", 3), ("[::1]:50054", 3)):
            for k in range(1, attempts + 1):
                self.assertIn(f"Попытка {k}/{attempts} подключения к {address}: transport error\n", err)
            self.assertIn(f"Не удалось подключиться к {address}, используем lazy-соединение\n", err)
        self.assertNotIn("[::1]:50053", err)
        self.assertIn("ERROR    gRPC: code: 'The service is currently unavailable', message: \"transport error\"", err)

        # Started again at once, it binds the same port.
        proc = self.start_service()
        self.observer.expect("WaitForService gateway")
        self.observer.expect("NotifyReady gateway")
        proc.send_signal(signal.SIGINT)
        code, out, err = self.finish(proc)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.observer.rest(), [])

    def test_accept_error_is_logged_and_accepting_pauses(self):
        # Few descriptors for the gateway: once its connections have taken them, accept fails.
        self.observer = Observer("permit")
        proc = self.service("gateway_runtime",
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64)))
        error = "ERROR    accept error: Too many open files\n"
        lines = []
        accept_failed = threading.Event()

        def read():
            for line in proc.stderr:
                lines.append(line)
                if line.endswith(error):
                    accept_failed.set()
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.observer.expect("WaitForService gateway")
        self.observer.expect("NotifyReady gateway")
        held = []
        waiting = None
        for _ in range(100):
            sent_at = time.monotonic()
            s = socket.create_connection(("::1", 50061), timeout=BOUND)
            s.sendall(b"GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n")
            # Either the gateway answers, or it has no descriptor for the connection and says so.
            deadline = time.monotonic() + BOUND
            while not select.select([s], [], [], 0.05)[0] and not accept_failed.is_set():
                self.assertLess(time.monotonic(), deadline, "neither an answer nor an accept error")
            if accept_failed.is_set():
                waiting = s  # queued in the backlog
                break
            self.assertTrue(s.recv(12).startswith(b"HTTP/1.1 404"))
            held.append(s)
        self.assertIsNotNone(waiting)
        for s in held[:10]:
            s.close()
        self.assertTrue(waiting.recv(12).startswith(b"HTTP/1.1 404"))
        served_at = time.monotonic()
        for s in held[10:] + [waiting]:
            s.close()
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=BOUND)
        reader.join(BOUND)
        # Accepting pauses 1 s after each error: from the first, which came after the waiting
        # connection was made, to its answer, at most one error per whole second that passed.
        errors = sum(line.endswith(error) for line in lines)
        self.assertGreaterEqual(errors, 1)
        self.assertLessEqual(errors, int(served_at - sent_at) + 1)

    def test_signal_during_the_backend_attempts_reports_nothing(self):
        self.observer = Observer("permit")
        proc = self.start_service()
        self.observer.expect("WaitForService gateway")
        # The backends are down: the attempts and their pauses take at least 1.5 s from here.
        proc.send_signal(signal.SIGINT)
        code, out, err = self.finish(proc)
        self.assertEqual((code, out), (0, "RETURNED\n"), err)
        self.assertIn("GATEWAY получен сигнал SIGINT, graceful shutdown...", err)
        self.assertNotIn("lazy-соединение", err)
        self.assertEqual(self.observer.rest(), [])

    def test_standin_asks_the_observer_first(self):
        self.observer = Observer("permit")
        self.standin("nav", "--observer", "[::1]:50060")
        self.observer.expect("WaitForService nav")
        self.observer.expect("NotifyReady nav")

    def test_standin_the_drone_lacks_ends_without_error(self):
        # As a service the board lacks does; any other refusal is a failure.
        for mode, status, out, err in (("deny", 0, "zuv_standin: vision disabled for this drone\n", ""),
                                       ("refuse", 1, "", "zuv_standin: the observer did not let vision start\n")):
            with self.subTest(mode=mode):
                self.observer = Observer(mode)
                done = subprocess.run([STANDIN, "vision", "--observer", "[::1]:50060"], capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (status, out, err))
                self.assertEqual(self.observer.rest(), ["WaitForService vision"])


if __name__ == "__main__":
    unittest.main()
