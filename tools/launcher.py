#!/usr/bin/env -S sh -c 'exec "$(dirname "$0")/../scripts/python" "$0" "$@"'
# Run directly, it runs under scripts/python: the build's Python 3.12 with the module on its path.
"""Runs services of zuv_api_core in one process, each on a thread of its own, or its command-line tool.

    launcher.py observer config msp ...   the named services (or: all)
    launcher.py cli config list           the command-line tool with the given arguments

Returns when every service has ended; exits 1 if any of them failed. Ctrl-C, SIGTERM, SIGHUP or
SIGQUIT stops them all, whenever it comes: the services that run receive it themselves, and the
launcher passes it on to each one still starting, which then ends before it asks the observer for
permission.
"""

import os
import queue
import signal
import socket
import sys
import threading
import time

SERVICES = ("observer", "config", "msp", "dxl", "gpio", "gateway", "websocket")
CLI_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zuv_cli.py")
USAGE = "usage: launcher.py SERVICE... | all | cli ARGS...\n  services: " + " ".join(SERVICES) + "\n"
SHUTDOWN_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


class Shutdown:
    """The launcher's side of a shutdown signal.

    The service threads block the shutdown signals: a signal for the process comes to the
    launcher's own thread, and one sent to a service thread waits for that thread's service, which
    the module stops at once when it starts (or, if it runs, as soon as the signal is sent). Once a
    signal has come, each service thread that has not ended is sent it, once. `noted` is set when
    the launcher knows of the signal, `signo`."""

    def __init__(self):
        self.signo = None
        self.noted = threading.Event()
        self._lock = threading.RLock()  # a signal's handler may run inside another one's
        self._threads = {}  # ident -> sent the signal; a thread leaves before it ends
        self._wakeup = None
        self._previous = None

    def install(self):
        """Takes the shutdown signals until `uninstall`; only on the main thread."""
        wakeup, write = os.pipe()
        os.set_blocking(wakeup, False)
        os.set_blocking(write, False)
        self._wakeup = wakeup
        previous_fd = signal.set_wakeup_fd(write, warn_on_full_buffer=False)
        handlers = {}
        # In place before the first handler is: a signal may come between two of these lines.
        self._previous = (previous_fd, write, handlers)
        for signo in SHUTDOWN_SIGNALS:
            handlers[signo] = signal.signal(signo, self._on_signal)

    def uninstall(self):
        previous_fd, write, handlers = self._previous
        for signo, handler in handlers.items():
            signal.signal(signo, signal.SIG_DFL if handler is None else handler)
        signal.set_wakeup_fd(previous_fd)
        with self._lock:
            os.close(self._wakeup)
            self._wakeup = None
        os.close(write)

    def enter(self):
        """On a service thread, before anything else: from now until `leave`, a signal reaches it."""
        with self._lock:
            self._threads[threading.get_ident()] = False
        self.check()

    def leave(self):
        with self._lock:
            del self._threads[threading.get_ident()]

    def check(self, signo=None):
        """Notes a signal (`signo`, or one the interpreter has just received) and sends it on to
        every service thread that has not had it yet."""
        with self._lock:
            if self.signo is None:
                self.signo = signo or self._received()
            if self.signo is None:
                return
            self.noted.set()
            for ident, sent in list(self._threads.items()):
                if not sent:
                    self._threads[ident] = True
                    signal.pthread_kill(ident, self.signo)

    def _on_signal(self, signo, frame):
        self.check(signo)
        # A handler that the program had set itself hears of the signal too, as without the launcher.
        previous = self._previous[2].get(signo)
        if callable(previous) and previous is not signal.default_int_handler:
            try:
                previous(signo, frame)
            except KeyboardInterrupt:
                # Its way of saying Ctrl-C, noted above; raised here it could escape the launcher
                # anywhere, even while the service threads are being started.
                pass

    def _received(self):
        # The interpreter writes each signal's number here from the signal handler itself, while
        # the launcher's handler runs later on the main thread: a service thread checking just
        # before its service starts learns of a signal that has already come.
        if self._wakeup is None:
            return None
        try:
            data = os.read(self._wakeup, 256)
        except BlockingIOError:
            return None
        return next((signo for signo in data if signo in SHUTDOWN_SIGNALS), None)


def run_threads(targets, before_entry=None, shutdown=None, wake_interval=0.2):
    """Calls each of `targets` (name -> function) on a thread of its own, after `before_entry(name)`
    there if given (waiting for the observer, say); returns name -> the exception it raised, or
    None, once all have returned. Called on the main thread, it takes the shutdown signals for the
    services (see Shutdown) until they have all ended; `shutdown` is where it notes them."""
    shutdown = shutdown or Shutdown()
    results = {}
    finished = queue.SimpleQueue()

    def run(name, fn):
        try:
            shutdown.enter()
            try:
                if before_entry is not None:
                    before_entry(name)
                shutdown.check()
                fn()
            finally:
                shutdown.leave()
            results[name] = None
        except BaseException as e:
            results[name] = e
        finally:
            finished.put(name)

    threads = [threading.Thread(target=run, args=item, name=item[0], daemon=True) for item in targets.items()]
    handles_signals = threading.current_thread() is threading.main_thread()
    if handles_signals:
        shutdown.install()
        # The threads inherit this mask; this thread takes the signals again once they have started.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, SHUTDOWN_SIGNALS)
    try:
        for t in threads:
            t.start()
    finally:
        if handles_signals:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    try:
        # Waits on the queue, waking now and then: a signal delivered to another thread of the
        # process has its Python handler run here only once this thread runs Python code again.
        while len(results) < len(threads):
            try:
                finished.get(timeout=wake_interval)
            except queue.Empty:
                pass
            except KeyboardInterrupt:
                # From a handler the program put in place while the services run: Ctrl-C, which
                # stops the services all the same.
                shutdown.check(signal.SIGINT)
    finally:
        if handles_signals:
            shutdown.uninstall()
    for t in threads:
        t.join()
    return results


OBSERVER = ("::1", 50060)


def observer_listening(alive, timeout=20.0):
    """Waits until the observer accepts connections; False if `alive()` turns false or time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and alive():
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.settimeout(0.5)
            if s.connect_ex(OBSERVER) == 0:
                return True
        time.sleep(0.05)  # the next attempt; the listener is what is awaited
    return False


def run_services(names, module=None, before_entry=None, shutdown=None):
    """Runs the named services as run_threads does; `before_entry` and `shutdown` as there."""
    if module is None:
        import zuv_api_core as module
    shutdown = shutdown or Shutdown()
    targets = {name: getattr(module, name + "_runtime") for name in names}
    waits_for_observer = "observer" in targets and len(targets) > 1
    if waits_for_observer:
        # The other services ask the observer for permission once, without retry: they start only
        # once it listens, or once it has ended (then they fail as they would alone), or once a
        # shutdown signal has come (then they end at once).
        observer = targets["observer"]
        observer_ended = threading.Event()

        def run_observer():
            try:
                observer()
            finally:
                observer_ended.set()

        targets["observer"] = run_observer

    def before(name):
        if before_entry is not None:
            before_entry(name)
        if waits_for_observer and name != "observer":
            observer_listening(lambda: not observer_ended.is_set() and not shutdown.noted.is_set())

    return run_threads(targets, before, shutdown)


def run_cli(args):
    # The tool takes its arguments from sys.argv after the script's own name.
    os.execv(sys.executable, [sys.executable, CLI_SCRIPT, *args])


def main(argv):
    if argv[:1] == ["cli"]:
        run_cli(argv[1:])
    names = list(SERVICES) if argv == ["all"] else argv
    unknown = [n for n in names if n not in SERVICES]
    if not names or unknown or len(set(names)) != len(names):
        sys.stderr.write(USAGE)
        return 2
    failed = False
    for name, error in run_services(names).items():
        if error is not None:
            failed = True
            sys.stderr.write(f"{name}: {type(error).__name__}: {error}\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
