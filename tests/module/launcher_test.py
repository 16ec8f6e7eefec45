"""The launcher in tools/: services on threads of one process, Ctrl-C passed to all of them."""

import signal
import unittest

import launcher
import probe_support

RUN_TWO = (
    "import functools, sys, launcher, zuv_test_probe as p\n"
    "results = launcher.run_threads({n: functools.partial(p.waiting_service, n) for n in ('MSP', 'DXL')})\n"
    "print(sorted(results.items()))\n"
)


class Launcher(unittest.TestCase):
    def test_returns_when_every_service_has_ended_and_reports_failures(self):
        done = probe_support.run(
            "import launcher, zuv_test_probe as p\n"
            "r = launcher.run_threads({'ok': p.ok_service, 'bad': p.failing_service})\n"
            "print(r['ok'], type(r['bad']).__name__, r['bad'].args[0])\n"
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "None RuntimeError PROBE ошибка не удалось подключиться к observer сервису\n")

    def test_one_ctrl_c_stops_every_service(self):
        child = probe_support.Child(RUN_TWO)
        self.assertTrue(child.wait_for_line("ready"))
        self.assertTrue(child.wait_for_line("ready"))
        child.proc.send_signal(signal.SIGINT)
        status, out, err = child.finish()
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "[('DXL', None), ('MSP', None)]\n")
        self.assertIn("MSP получен сигнал SIGINT", err)
        self.assertIn("DXL получен сигнал SIGINT", err)

    def test_ctrl_c_before_any_service_has_its_handlers_is_passed_on(self):
        # The service only starts once the launcher's own thread has taken a KeyboardInterrupt, which
        # arrives while the launcher already runs it.
        child = probe_support.Child(
            "import os, signal, threading, launcher, zuv_test_probe as p\n"
            "interrupted = threading.Event()\n"
            "def late():\n"
            "    print('armed', flush=True)\n"
            "    interrupted.wait(20)\n"
            "    p.waiting_service('GPIO')\n"
            "default = signal.getsignal(signal.SIGINT)\n"
            "def note(signo, frame):\n"
            "    interrupted.set()\n"
            "    signal.signal(signal.SIGINT, default)\n"
            "    raise KeyboardInterrupt\n"
            "signal.signal(signal.SIGINT, note)\n"
            "print(launcher.run_threads({'late': late}))\n"
        )
        self.assertTrue(child.wait_for_line("armed"))
        child.proc.send_signal(signal.SIGINT)
        status, out, err = child.finish(timeout=30)
        self.assertEqual(status, 0, err)
        self.assertIn("{'late': None}\n", out)
        self.assertIn("GPIO получен сигнал SIGINT, graceful shutdown...", err)

    def test_rejects_unknown_services(self):
        self.assertEqual(launcher.main(["nope"]), 2)
        self.assertEqual(launcher.main([]), 2)
        self.assertEqual(launcher.main(["msp", "msp"]), 2)


if __name__ == "__main__":
    unittest.main()
