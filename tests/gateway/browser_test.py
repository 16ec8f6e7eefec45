"""A real browser against the gateway: Debian's chromium, headless, loads a page from a localhost
origin whose script POSTs JSON to a navigation route (the preflight passes and the stand-in sees
the call), then the same page from a look-alike origin (mapped to 127.0.0.1), which the browser
blocks before any call. Runs in a network namespace with only loopback."""

import http.server
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from service_runtime import BOUND, Observer

CHROMIUM = shutil.which("chromium")
STANDIN = os.path.join(os.environ.get("ZUV_BINARY_DIR", ""), "tools", "standins", "zuv_standin")
SERVICE = "import zuv_api_core\nzuv_api_core.gateway_runtime()\n"
CONFIG = '[msp]\nip = "127.0.0.1"\n[gpio]\naddress = "127.0.0.1"\n[vision.camera]\nurl = "ws://127.0.0.1:9/"\n'
PAGE = """<!doctype html><html><body><script>
fetch("http://[::1]:50061/zuv-api/gateway/nav/cmd/takeoff", {
  method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify({data: 1.5})})
  .then(r => r.text()).then(t => "read " + t, e => "blocked " + e)
  .then(result => fetch("/report?result=" + encodeURIComponent(result)));
</script></body></html>"""


def group_running(group):
    """Whether a process of process group `group` still runs (a zombie writes nothing more)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                state, _, pgrp = f.read().rsplit(")", 1)[1].split()[:3]
        except (OSError, ValueError):
            continue  # gone meanwhile
        if int(pgrp) == group and state != "Z":
            return True
    return False


class PageServer(http.server.ThreadingHTTPServer):
    """Serves the page and takes the page's report of what its request gave."""

    def __init__(self):
        self.reports = queue.SimpleQueue()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlparse(self.path)
                if url.path == "/report":
                    outer.reports.put(urllib.parse.parse_qs(url.query)["result"][0])
                    body = b""
                else:
                    body = PAGE.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)


@unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/setup installs it)")
class Browser(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        with open(os.path.join(self.dir.name, "config.toml"), "w") as f:
            f.write(CONFIG)
        self.procs = []
        self.observer = Observer("permit")
        self.nav = self.spawn([STANDIN, "nav", "--listen", "[::1]:50052"], stdout=subprocess.PIPE)
        self.assertTrue(self.nav.stdout.readline().startswith("listening "))
        self.calls = queue.SimpleQueue()
        threading.Thread(target=self.read_calls, daemon=True).start()
        self.spawn([sys.executable, "-c", SERVICE], cwd=self.dir.name, stderr=subprocess.DEVNULL)
        self.observer.expect("WaitForService gateway")
        self.observer.expect("NotifyReady gateway")
        self.pages = PageServer()
        threading.Thread(target=self.pages.serve_forever, daemon=True).start()

    def tearDown(self):
        self.pages.shutdown()
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        self.observer.proc.kill()
        self.observer.proc.wait()
        self.dir.cleanup()

    def spawn(self, args, **kwargs):
        proc = subprocess.Popen(args, text=True, **kwargs)
        self.procs.append(proc)
        return proc

    def read_calls(self):
        for line in self.nav.stdout:
            self.calls.put(line.strip())

    def visit(self, host):
        profile = tempfile.mkdtemp(dir=self.dir.name)
        port = self.pages.server_address[1]
        browser = self.spawn([
            CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable",
            "--host-resolver-rules=MAP localhost.attacker.example 127.0.0.1",
            "--user-data-dir=" + profile, f"http://{host}:{port}/page.html"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            return self.pages.reports.get(timeout=60)
        finally:
            self.end(browser)

    def end(self, browser):
        """Kills the browser with every process it started (its process group) and waits until none
        runs, so that nothing writes into its profile any more when the folder is removed."""
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait(timeout=BOUND)
        deadline = time.monotonic() + BOUND
        while group_running(browser.pid):
            self.assertLess(time.monotonic(), deadline, "the browser's processes did not end")
            time.sleep(0.05)  # the next look; the processes' end is what is awaited

    def test_loopback_page_drives_the_route_and_a_look_alike_is_blocked(self):
        self.assertEqual(self.visit("localhost"), 'read {"status":"accepted"}')
        self.assertEqual(self.calls.get(timeout=10), "call CommandTakeoff 0d0000c03f")
        result = self.visit("localhost.attacker.example")
        self.assertTrue(result.startswith("blocked TypeError"), result)
        # The look-alike's request never reached the navigation manager.
        self.assertTrue(self.calls.empty())


if __name__ == "__main__":
    unittest.main()
