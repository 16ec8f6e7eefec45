"""A real service function of the module, end to end in a child process: it serves until Ctrl-C
and then returns None. Runs in a private network namespace (the fixed ports are free there)."""

import os
import random
import select
import signal
import socket
import time
import unittest

import probe_support

LAUNCHER = os.path.join(os.environ.get("ZUV_SOURCE_DIR", "."), "tools", "launcher.py")

OBSERVER_PORT = 50060
CONFIG_PORT = 50059


def accepts(port, alive, timeout=20):
    """Waits until something listens on [::1]:port; False if nothing does in time or `alive()`
    turns false first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and alive():
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.settimeout(1)
            if s.connect_ex(("::1", port)) == 0:
                return True
        time.sleep(0.05)  # the next attempt; the listener is what is awaited
    return False


class RealService(unittest.TestCase):
    def listening(self, code, port, what):
        """A child running `code` once something listens on `port`; skips the test while the
        services it needs are not built."""
        child = probe_support.Child(code)
        if not accepts(port, lambda: child.proc.poll() is None):
            status, out, err = child.finish()
            if "not available in this build" in err + out:
                self.skipTest(what + " not built yet")
            self.fail(f"nothing listened on {port}: {status} {out!r} {err!r}")
        return child

    def test_observer_serves_until_ctrl_c(self):
        child = self.listening(
            "import threading, zuv_api_core as m\n"
            "try:\n"
            "    m.observer_runtime()\n"
            "    print('returned')\n"
            "except RuntimeError as e:\n"
            "    print('error', e)\n",
            OBSERVER_PORT,
            "the observer is",
        )
        child.proc.send_signal(signal.SIGINT)
        status, out, err = child.finish()
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "returned\n")
        self.assertIn("OBSERVER получен сигнал SIGINT, graceful shutdown...\n", err)

    def test_launcher_starts_the_others_once_the_observer_listens(self):
        # The configuration service asks the observer once, without retry: started together in
        # one launcher it must still be admitted, then serve until Ctrl-C.
        child = self.listening(
            "import launcher\n"
            "r = launcher.run_services(['config', 'observer'])\n"
            "print(sorted((k, repr(v)) for k, v in r.items()))\n",
            CONFIG_PORT,
            "the observer or the configuration service is",
        )
        child.proc.send_signal(signal.SIGINT)
        status, out, err = child.finish()
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "[('config', 'None'), ('observer', 'None')]\n", err)
        self.assertIn("CONFIG получен сигнал SIGINT, graceful shutdown...\n", err)

    def test_ctrl_c_while_the_observer_runs_stops_a_service_not_started_yet(self):
        # The configuration service is held before the launcher enters it until the launcher has
        # noted the signal; it then ends before asking the observer, as the observer itself does.
        child = self.listening(
            "import launcher\n"
            "shutdown = launcher.Shutdown()\n"
            "def hold(name):\n"
            "    if name == 'config':\n"
            "        print('held', flush=True)\n"
            "        shutdown.noted.wait(60)\n"
            "r = launcher.run_services(['observer', 'config'], before_entry=hold, shutdown=shutdown)\n"
            "print(sorted((k, repr(v)) for k, v in r.items()))\n",
            OBSERVER_PORT,
            "the observer or the configuration service is",
        )
        self.assertTrue(child.wait_for_line("held"))
        child.proc.send_signal(signal.SIGINT)
        status, out, err = child.finish()
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "[('config', 'None'), ('observer', 'None')]\n", err)
        self.assertIn("CONFIG получен сигнал SIGINT, graceful shutdown...\n", err)
        self.assertIn("OBSERVER получен сигнал SIGINT, graceful shutdown...\n", err)
        self.assertNotIn("ERROR", err)


class Launcher(probe_support.Child):
    """tools/launcher.py run as a program with the given services, from an empty folder; `ready()`
    waits until its handlers are in place (the byte it writes to ZUV_LAUNCHER_READY_FD)."""

    def __init__(self, *services):
        read, write = os.pipe()
        try:
            super().__init__(program=[LAUNCHER, *services], pass_fds=(write,), ZUV_LAUNCHER_READY_FD=str(write))
        finally:
            os.close(write)
        self._ready = read

    def ready(self, timeout=20):
        try:
            return bool(select.select([self._ready], [], [], timeout)[0]) and os.read(self._ready, 1) == b"."
        finally:
            os.close(self._ready)


class LauncherProgram(unittest.TestCase):
    def test_a_signal_at_any_moment_of_the_start_up_ends_every_service_stopped(self):
        # The gateway retries its backends (none runs here) for a while after the observer admits
        # it, and the configuration service starts as soon as the observer listens: signals between
        # the launcher's first line and the services' steady state meet every stage of start-up.
        rng = random.Random(30)
        for round in range(12):
            signo, name = rng.choice(probe_support.SHUTDOWN_SIGNALS)
            delay = rng.uniform(0, 0.4)
            with self.subTest(round=round, signal=name, delay=round_ms(delay)):
                launcher = Launcher("observer", "config", "gateway")
                self.assertTrue(launcher.ready())
                time.sleep(delay)  # the moment of the signal: the stimulus, not a wait for readiness
                launcher.proc.send_signal(signo)
                status, out, err = launcher.finish(timeout=30)
                self.assertEqual(status, 0, err)
                self.assertNotIn("ошибка", err)
                self.assertNotIn("Error", err)

    def test_further_signals_soon_after_the_first_never_change_the_status(self):
        # The later signals meet the services' stop, the launcher after it, and its exit.
        rng = random.Random(31)
        for round in range(12):
            signals = [rng.choice(probe_support.SHUTDOWN_SIGNALS) for _ in range(3)]
            gaps = [rng.uniform(0.001, 0.05) for _ in range(2)]
            with self.subTest(round=round, signals=[n for _, n in signals], gaps=[round_ms(g) for g in gaps]):
                launcher = Launcher("observer", "config")
                self.assertTrue(launcher.ready())
                self.assertTrue(accepts(CONFIG_PORT, lambda: launcher.proc.poll() is None))
                for (signo, _), gap in zip(signals, gaps + [0]):
                    launcher.proc.send_signal(signo)
                    time.sleep(gap)  # the stimulus
                status, out, err = launcher.finish(timeout=30)
                self.assertEqual(status, 0, err)
                self.assertNotIn("Traceback", err)
                self.assertIn("CONFIG получен сигнал " + signals[0][1], err)


def round_ms(seconds):
    return f"{seconds * 1000:.0f} ms"


if __name__ == "__main__":
    unittest.main()
