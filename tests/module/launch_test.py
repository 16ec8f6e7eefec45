"""The launch sequence shared by the service functions, driven through fake services that use
exactly the module's launch code: results, texts, the interpreter lock, shutdown signals."""

import signal
import threading
import unittest

import probe_support
import zuv_test_probe as probe

OBSERVER_UNREACHABLE = "не удалось подключиться к observer сервису"


class InProcess(unittest.TestCase):
    def test_a_service_that_ends_returns_none_and_can_run_again(self):
        self.assertIsNone(probe.ok_service())
        self.assertIsNone(probe.ok_service())

    def test_a_failing_service_raises_runtime_error_with_the_outermost_text(self):
        with self.assertRaises(RuntimeError) as caught:
            probe.failing_service()
        self.assertIs(type(caught.exception), RuntimeError)
        self.assertEqual(caught.exception.args, ("PROBE ошибка " + OBSERVER_UNREACHABLE,))

    def test_a_service_not_in_this_build_says_so(self):
        with self.assertRaises(RuntimeError) as caught:
            probe.missing_service()
        self.assertEqual(caught.exception.args, ("PROBE: service is not available in this build",))

    def test_the_interpreter_lock_is_released_while_a_service_runs(self):
        outcome = {}

        def serve():
            try:
                outcome["result"] = probe.gate_service()
            except BaseException as e:  # reported below
                outcome["error"] = e

        service = threading.Thread(target=serve)
        service.start()
        # This thread runs Python code while the service blocks its own thread; the gate opens only
        # while the service runs.
        progress = sum(range(10000))
        opened = probe.open_gate()
        service.join(30)
        self.assertFalse(service.is_alive())
        self.assertEqual(progress, 49995000)
        self.assertTrue(opened)
        self.assertEqual(outcome, {"result": None})


SIGNALS = probe_support.SHUTDOWN_SIGNALS


class InChildProcess(unittest.TestCase):
    def test_success_and_failure_are_logged_by_the_runner(self):
        done = probe_support.run(
            "import zuv_test_probe as p\n"
            "p.ok_service()\n"
            "try:\n"
            "    p.failing_service()\n"
            "except RuntimeError as e:\n"
            "    print(e.args[0])\n"
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "PROBE ошибка " + OBSERVER_UNREACHABLE + "\n")
        lines = [line.split(" ", 1)[1] for line in done.stderr.splitlines()]
        self.assertEqual(
            lines,
            ["INFO     PROBE сервис остановлен", "ERROR    PROBE ошибка " + OBSERVER_UNREACHABLE],
        )

    def test_a_service_that_sets_up_no_logging_logs_nothing(self):
        done = probe_support.run(
            "import zuv_test_probe as p\n"
            "try:\n"
            "    p.failing_without_logging()\n"
            "except RuntimeError as e:\n"
            "    print(e.args[0])\n"
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "CONFIG ошибка " + OBSERVER_UNREACHABLE + "\n")
        self.assertEqual(done.stderr, "")

    def stopped_by(self, signo, code):
        """Runs `code` (with the probe as p) in a child until its service says "ready", then sends
        `signo`; returns the child's exit status, rest of standard output and standard error."""
        child = probe_support.Child("import zuv_test_probe as p\n" + code)
        self.assertTrue(child.wait_for_line("ready"))
        child.proc.send_signal(signo)
        return child.finish()

    def test_each_shutdown_signal_stops_the_service_under_its_name(self):
        # Also when the service raises the signal again from its teardown, after the first one has
        # stopped it: a second signal while the service is torn down changes nothing.
        for signo, name in SIGNALS:
            for again_at_teardown in (False, True):
                with self.subTest(signal=name, again_at_teardown=again_at_teardown):
                    status, out, err = self.stopped_by(
                        signo, "p.waiting_service('GPIO', %d)\nprint('returned')\n" % (signo if again_at_teardown else 0)
                    )
                    self.assertEqual(status, 0, err)
                    self.assertEqual(out, "returned\n")
                    self.assertRegex(
                        err, r"^\[\d\d:\d\d:\d\d\] INFO     GPIO получен сигнал " + name + r", graceful shutdown\.\.\.\n$"
                    )

    def test_one_ctrl_c_stops_every_service_of_the_process(self):
        child = probe_support.Child(
            "import threading, zuv_test_probe as p\n"
            "ts = [threading.Thread(target=p.waiting_service, args=(n,)) for n in ('MSP', 'DXL')]\n"
            "[t.start() for t in ts]\n"
            "[t.join() for t in ts]\n"
            "print('both returned')\n"
        )
        self.assertTrue(child.wait_for_line("ready"))
        self.assertTrue(child.wait_for_line("ready"))
        child.proc.send_signal(signal.SIGINT)
        status, out, err = child.finish()
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "both returned\n")
        self.assertIn("MSP получен сигнал SIGINT, graceful shutdown...\n", err)
        self.assertIn("DXL получен сигнал SIGINT, graceful shutdown...\n", err)
        self.assertEqual(len(err.splitlines()), 2, err)

    def test_a_service_stopped_by_a_signal_can_run_again_in_the_same_process(self):
        for signo, name in SIGNALS:
            with self.subTest(signal=name):
                child = probe_support.Child(
                    "import zuv_test_probe as p\n"
                    "p.waiting_service('GPIO')\n"
                    "print('again', flush=True)\n"
                    "p.waiting_service('DXL')\n"
                    "print('returned')\n"
                )
                self.assertTrue(child.wait_for_line("ready"))
                child.proc.send_signal(signo)
                self.assertTrue(child.wait_for_line("again"))
                self.assertTrue(child.wait_for_line("ready"))  # its main task runs
                child.proc.send_signal(signo)
                status, out, err = child.finish()
                self.assertEqual(status, 0, err)
                self.assertEqual(out, "returned\n")
                self.assertEqual(
                    [line.split(" ", 1)[1] for line in err.splitlines()],
                    [f"INFO     {service} получен сигнал {name}, graceful shutdown..." for service in ("GPIO", "DXL")],
                )

    def test_once_its_service_has_ended_a_program_is_interrupted_as_without_the_module(self):
        # Blocked in a read, as at a prompt: the signal must interrupt it, not be consumed or
        # have the read restarted under it. SIGINT ends the program through KeyboardInterrupt.
        for signo, name in SIGNALS:
            with self.subTest(signal=name):
                child = probe_support.Child(
                    "import os, resource, zuv_test_probe as p\n"
                    "resource.setrlimit(resource.RLIMIT_CORE, (0, 0))\n"
                    "p.ok_service()\n"
                    "r, w = os.pipe()\n"
                    "print('ended', flush=True)\n"
                    "os.read(r, 1)\n"
                    "print('not interrupted')\n"
                )
                self.assertTrue(child.wait_for_line("ended"))
                child.proc.send_signal(signo)
                status, out, err = child.finish()
                self.assertEqual(status, -signo, err)
                self.assertEqual(out, "")

    def test_a_program_handling_a_signal_itself_hears_the_one_that_stops_its_service(self):
        for signo, name in SIGNALS:
            with self.subTest(signal=name):
                status, out, err = self.stopped_by(
                    signo,
                    "import signal\n"
                    "heard = []\n"
                    "signal.signal(%d, lambda signo, frame: heard.append(signo))\n"
                    "p.waiting_service('GPIO')\n"
                    "[None for _ in range(1000)]  # the handler runs between bytecodes\n"
                    "print(heard)\n" % signo,
                )
                self.assertEqual(status, 0, err)
                self.assertEqual(out, "[%d]\n" % signo)
                self.assertIn("GPIO получен сигнал " + name + ", graceful shutdown...\n", err)

    def test_a_signal_for_the_process_that_a_starting_service_takes_reaches_the_program_too(self):
        # While every thread blocks the shutdown signals (the launcher does while it starts its
        # threads), a signal for the process waits; a service that starts then takes it and stops
        # on it, and the program's own handler must still hear of it, or it never hands it on.
        done = probe_support.run(
            "import os, signal, zuv_test_probe as p\n"
            "SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)\n"
            "heard = []\n"
            "signal.signal(signal.SIGTERM, lambda signo, frame: heard.append(signo))\n"
            "signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)\n"
            "os.kill(os.getpid(), signal.SIGTERM)\n"
            "print(p.waiting_service('GPIO'))\n"
            "signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)\n"
            "[None for _ in range(1000)]  # the handler runs between bytecodes\n"
            "print(heard)\n"
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "None\n[%d]\n" % signal.SIGTERM)
        self.assertIn("GPIO получен сигнал SIGTERM, graceful shutdown...\n", done.stderr)

    def test_a_service_failing_while_its_program_hands_the_stop_on_ends_stopped(self):
        # The program handles the signal itself and hands it on to the threads that run its
        # services, which block it, as the launcher does. A service that starts after its peer
        # stopped on the signal fails at once; with the hand-off still to come it ends stopped
        # once the hand-off comes, and fails when none does.
        code = (
            "import signal, sys, threading, zuv_test_probe as p\n"
            "SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)\n"
            "signal.signal(signal.SIGINT, lambda signo, frame: None)\n"
            "def on_thread(fn, name):\n"
            "    result = {}\n"
            "    def run():\n"
            "        try:\n"
            "            result['r'] = fn(name)\n"
            "        except RuntimeError as e:\n"
            "            result['r'] = e.args[0]\n"
            "    mask = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)\n"
            "    t = threading.Thread(target=run)\n"
            "    t.start()\n"
            "    signal.pthread_sigmask(signal.SIG_SETMASK, mask)\n"
            "    return t, result\n"
            "peer, _ = on_thread(p.peer_service, 'OBSERVER')\n"
            "peer.join()\n"
            "service, result = on_thread(p.dependent_service, 'MSP')\n"
            "if sys.stdin.readline() == 'hand on\\n':\n"
            "    signal.pthread_kill(service.ident, signal.SIGINT)\n"
            "service.join()\n"
            "print(repr(result['r']))\n"
        )
        cases = [
            ("hand on", "None", "MSP получен сигнал SIGINT, graceful shutdown...\n"),
            ("none", repr("MSP ошибка " + OBSERVER_UNREACHABLE), "MSP ошибка " + OBSERVER_UNREACHABLE + "\n"),
        ]
        for hand_off, result, line in cases:
            with self.subTest(hand_off=hand_off):
                child = probe_support.Child(code)
                self.assertTrue(child.wait_for_line("peer ready"))
                child.proc.send_signal(signal.SIGINT)
                self.assertTrue(child.wait_for_line("failing"))
                child.send(hand_off)
                status, out, err = child.finish(timeout=30)
                self.assertEqual(status, 0, err)
                self.assertEqual(out, result + "\n", err)
                self.assertIn(line, err)

    def test_python_handles_ctrl_c_again_once_no_service_runs(self):
        done = probe_support.run(
            "import os, signal, zuv_test_probe as p\n"
            "before = signal.getsignal(signal.SIGINT)\n"
            "p.ok_service()\n"
            "print(signal.getsignal(signal.SIGINT) is before is signal.default_int_handler)\n"
            "try:\n"
            "    os.kill(os.getpid(), signal.SIGINT)\n"
            "    [None for _ in range(1000)]\n"
            "    print('not interrupted')\n"
            "except KeyboardInterrupt:\n"
            "    print('KeyboardInterrupt')\n"
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "True\nKeyboardInterrupt\n")


if __name__ == "__main__":
    unittest.main()
