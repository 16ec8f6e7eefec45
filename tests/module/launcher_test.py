"""The launcher in tools/: services on threads of one process, Ctrl-C passed to all of them."""

import signal
import unittest

import launcher
import probe_support

SERVICES = ("MSP", "DXL", "GPIO")
SIGNALS = probe_support.SHUTDOWN_SIGNALS
ALL_ENDED = "[('DXL', None), ('GPIO', None), ('MSP', None)]\n"


def start_up(held=(), late=(), signal_at_teardown=0):
    """A child that runs the three services through the launcher, holding those in `held` and
    `late` (each says "held NAME") until the launcher has noted a shutdown signal."""
    return (
        "import functools, sys, launcher, zuv_test_probe as p\n"
        "shutdown = launcher.Shutdown()\n"
        "def hold(name):\n"
        "    sys.stdout.write('held ' + name + '\\n')\n"
        "    sys.stdout.flush()\n"
        "    if not shutdown.noted.wait(60):\n"
        "        sys.stdout.write('the launcher never noted the signal\\n')\n"
        f"def before(name):\n"
        f"    if name in {tuple(held)!r}:\n"
        "        hold(name)\n"
        "def late(name):\n"
        "    hold(name)\n"
        "    p.waiting_service(name)\n"
        "targets = {\n"
        f"    n: functools.partial(late, n) if n in {tuple(late)!r} else functools.partial(p.waiting_service, n, {signal_at_teardown})\n"
        f"    for n in {SERVICES!r}\n"
        "}\n"
        "print(sorted(launcher.run_threads(targets, before, shutdown).items()))\n"
    )


def stop_lines(event, services=SERVICES):
    return sorted(f"INFO     {service} получен сигнал {event}, graceful shutdown..." for service in services)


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

    def stop_all(self, child, signo, name):
        """Sends the signal to a start_up child: it and its three services end, the services with
        the signal's line and nothing else."""
        child.proc.send_signal(signo)
        status, out, err = child.finish(timeout=30)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, ALL_ENDED, err)
        self.assertEqual(probe_support.log_lines(err), stop_lines(name), err)

    def test_a_signal_at_any_moment_of_the_start_up_stops_every_service(self):
        # Each case holds some services at a point of their start-up until the launcher has noted
        # the signal: "held" in the launcher's hook before it enters the service, "late" inside
        # the function that it runs, after its own last check. The others run when it comes.
        moments = [
            ("before any service is entered", {"held": SERVICES}),
            ("while one service runs and two wait to be entered", {"held": ("DXL", "GPIO")}),
            ("while two services run and one is entered but not started", {"late": ("GPIO",)}),
            ("while every service runs", {}),
        ]
        for moment, holds in moments:
            held, late = holds.get("held", ()), holds.get("late", ())
            running = [name for name in SERVICES if name not in held + late]
            for signo, name in SIGNALS:
                with self.subTest(moment=moment, signal=name):
                    child = probe_support.Child(start_up(held=held, late=late))
                    for service in held + late:
                        self.assertTrue(child.wait_for_line("held " + service))
                    for _ in running:
                        self.assertTrue(child.wait_for_line("ready"))
                    # The held services end before their main task starts: no more "ready".
                    self.stop_all(child, signo, name)

    def test_services_whose_peer_stops_on_the_signal_end_stopped_whenever_it_comes(self):
        # As the services need the observer: each dependent service starts once the peer is up and
        # fails when it cannot reach it. The signal stops the peer at once, whatever moment of the
        # dependents' start-up it meets: before the launcher enters them, after its last check,
        # while they run. Each must still end stopped, not failed.
        code = (
            "import functools, os, sys, time, launcher, zuv_test_probe as p\n"
            "shutdown = launcher.Shutdown()\n"
            "def wait_for_peer():\n"
            "    deadline = time.monotonic() + 20\n"
            "    while not p.peer_is_up() and not shutdown.noted.is_set() and time.monotonic() < deadline:\n"
            "        time.sleep(0.001)\n"
            "def hold(name):\n"
            "    os.write(1, ('held ' + name + '\\n').encode())\n"
            "    shutdown.noted.wait(60)\n"
            "def before(name):\n"
            "    if name != 'OBSERVER':\n"
            "        wait_for_peer()\n"
            "        if name in HELD:\n"
            "            hold(name)\n"
            "def late(name):\n"
            "    hold(name)\n"
            "    p.dependent_service(name)\n"
            "targets = {'OBSERVER': functools.partial(p.peer_service, 'OBSERVER')}\n"
            "for n in ('MSP', 'DXL'):\n"
            "    targets[n] = functools.partial(late, n) if n in LATE else functools.partial(p.dependent_service, n)\n"
            "print(sorted(launcher.run_threads(targets, before, shutdown).items()))\n"
        )
        moments = [
            ("before the launcher enters them", {"held": ("MSP", "DXL")}),
            ("after the launcher's last check", {"late": ("MSP", "DXL")}),
            ("one held, one after the last check", {"held": ("MSP",), "late": ("DXL",)}),
            ("while they run", {}),
        ]
        for moment, holds in moments:
            held, late = holds.get("held", ()), holds.get("late", ())
            for signo, name in SIGNALS:
                with self.subTest(moment=moment, signal=name):
                    child = probe_support.Child(f"HELD = {held!r}\nLATE = {late!r}\n" + code)
                    self.assertTrue(child.wait_for_line("peer ready"))
                    for service in held + late:
                        self.assertTrue(child.wait_for_line("held " + service))
                    for _ in range(2 - len(held + late)):
                        self.assertTrue(child.wait_for_line("ready"))
                    child.proc.send_signal(signo)
                    status, out, err = child.finish(timeout=30)
                    self.assertEqual(status, 0, err)
                    self.assertEqual(out, "[('DXL', None), ('MSP', None), ('OBSERVER', None)]\n", err)
                    self.assertEqual(probe_support.log_lines(err), stop_lines(name, ("OBSERVER", "MSP", "DXL")), err)

    def test_a_second_signal_while_the_services_are_torn_down_changes_nothing(self):
        # Each service raises the signal again from its own teardown.
        for signo, name in SIGNALS:
            with self.subTest(signal=name):
                child = probe_support.Child(start_up(signal_at_teardown=signo))
                for _ in SERVICES:
                    self.assertTrue(child.wait_for_line("ready"))
                self.stop_all(child, signo, name)

    def test_services_stopped_by_a_signal_can_be_started_again(self):
        for signo, name in SIGNALS:
            with self.subTest(signal=name):
                child = probe_support.Child(
                    "import functools, launcher, zuv_test_probe as p\n"
                    "for round in ('first', 'second'):\n"
                    "    r = launcher.run_threads({n: functools.partial(p.waiting_service, n) for n in ('MSP', 'DXL')})\n"
                    "    print(round, sorted(r.items()), flush=True)\n"
                )
                for round in ("first", "second"):
                    self.assertTrue(child.wait_for_line("ready"))
                    self.assertTrue(child.wait_for_line("ready"))
                    child.proc.send_signal(signo)
                    self.assertTrue(child.wait_for_line(round + " [('DXL', None), ('MSP', None)]"))
                status, out, err = child.finish()
                self.assertEqual(status, 0, err)
                self.assertEqual(out, "")
                self.assertEqual(probe_support.log_lines(err), stop_lines(name, ("MSP", "DXL") * 2), err)

    def test_ctrl_c_before_any_service_has_its_handlers_is_passed_on(self):
        # The service only starts once the launcher's own thread has taken a KeyboardInterrupt, which
        # arrives while the launcher already runs it.
        child = probe_support.Child(
            "import os, signal, threading, launcher, zuv_test_probe as p\n"
            "interrupted = threading.Event()\n"
            "def late():\n"
            "    print('armed', flush=True)\n"
            "    print('interrupted', interrupted.wait(20), flush=True)\n"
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
        self.assertIn("interrupted True\n", out)  # the program's own handler heard it
        self.assertIn("GPIO получен сигнал SIGINT, graceful shutdown...", err)

    def test_a_keyboard_interrupt_from_the_programs_own_handler_is_noted_not_raised(self):
        # Raised out of the launcher's handler it would escape wherever the launcher's own thread
        # happens to be, such as restoring its signal mask once the service threads have started.
        done = probe_support.run(
            "import signal, launcher\n"
            "heard = []\n"
            "def note(signo, frame):\n"
            "    heard.append(signo)\n"
            "    raise KeyboardInterrupt\n"
            "signal.signal(signal.SIGINT, note)\n"
            "shutdown = launcher.Shutdown()\n"
            "shutdown.install()\n"
            "signal.raise_signal(signal.SIGINT)\n"
            "shutdown.uninstall()\n"
            "print(heard == [signal.SIGINT], shutdown.signo == signal.SIGINT, shutdown.noted.is_set())\n"
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "True True True\n")

    def test_rejects_unknown_services(self):
        self.assertEqual(launcher.main(["nope"]), 2)
        self.assertEqual(launcher.main([]), 2)
        self.assertEqual(launcher.main(["msp", "msp"]), 2)


if __name__ == "__main__":
    unittest.main()
