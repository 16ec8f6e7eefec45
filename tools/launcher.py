#!/usr/bin/env -S sh -c 'exec "$(dirname "$0")/../scripts/python" "$0" "$@"'
# Run directly, it runs under scripts/python: the build's Python 3.12 with the module on its path.
"""Runs services of zuv_api_core in one process, each on a thread of its own, or its command-line tool.

    launcher.py observer config msp ...   the named services (or: all)
    launcher.py cli config list           the command-line tool with the given arguments

Returns when every service has ended; exits 1 if any of them failed. Ctrl-C, SIGTERM, SIGHUP or
SIGQUIT stops them all, whenever it comes, and the launcher then exits 0: the services that run
receive it themselves, and the launcher passes it on to each one still starting, which then ends
before it asks the observer for permission. Its handlers are in place from its first line to its
exit; with ZUV_LAUNCHER_READY_FD=N in its environment it writes one byte to descriptor N once they
are.
"""

import os
import select
import signal
import socket
import sys
import threading
import time

SERVICES = ("observer", "config", "msp", "dxl", "gpio", "gateway", "websocket")
CLI_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zuv_cli.py")
USAGE = "usage: launcher.py SERVICE... | all | cli ARGS...\n  services: " + " ".join(SERVICES) + "\n"
SHUTDOWN_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


def take_signals(signals, handler, previous_handlers):
    """Puts `handler` in place for `signals`, with a non-blocking wakeup descriptor to which the
    interpreter writes each signal's number from the signal handler itself, wherever the signal was
    delivered. Fills `previous_handlers` (signal -> the handler it replaced) as it goes, so that a
    signal between two of these steps finds what it needs. Returns the wakeup descriptor's read
    end, the wakeup descriptor it replaced and its own write end."""
    wakeup, write = os.pipe()
    os.set_blocking(wakeup, False)
    os.set_blocking(write, False)
    previous_fd = signal.set_wakeup_fd(write, warn_on_full_buffer=False)
    for signo in signals:
        previous_handlers[signo] = signal.signal(signo, handler)
    return wakeup, previous_fd, write


class Shutdown:
    """The launcher's side of a shutdown signal.

    The service threads block the shutdown signals: a signal for the process comes to the
    launcher's own thread, and one sent to a service thread waits for that thread's service, which
    the module stops at once when it starts (or, if it runs, as soon as the signal is sent). Once a
    signal has come, every service thread that has not ended is sent it, at once and then again
    every HAND_ON_INTERVAL until all have ended: a thread that misses one (it was about to start
    its service, say) gets the next. `noted` is set when the launcher knows of the signal, `signo`."""

    HAND_ON_INTERVAL = 0.025

    def __init__(self):
        self.signo = None
        self.noted = threading.Event()
        self._lock = threading.RLock()  # a signal's handler may run inside another one's
        self._threads = set()  # idents; a thread leaves before it ends
        self._wakeup = None
        self._handlers = {}  # signal -> the handler the launcher's replaced
        self._restore = None  # the wakeup descriptor replaced and the launcher's write end

    @property
    def installed(self):
        return self._restore is not None

    def install(self):
        """Takes the shutdown signals until `uninstall`; only on the main thread."""
        wakeup, previous_fd, write = take_signals(SHUTDOWN_SIGNALS, self._on_signal, self._handlers)
        self._wakeup = wakeup
        self._restore = (previous_fd, write)

    def uninstall(self):
        previous_fd, write = self._restore
        for signo, handler in self._handlers.items():
            signal.signal(signo, signal.SIG_DFL if handler is None else handler)
        self._handlers = {}
        signal.set_wakeup_fd(previous_fd)
        with self._lock:
            os.close(self._wakeup)
            self._wakeup = None
        os.close(write)
        self._restore = None

    def keep_until_exit(self):
        """For a program whose work ends with the services: once they have ended, a late signal
        changes nothing either. The interpreter puts the default actions back on its way out,
        so the signals are ignored from here to the end."""
        for signo in SHUTDOWN_SIGNALS:
            signal.signal(signo, signal.SIG_IGN)

    def enter(self):
        """On a service thread, before anything else: from now until `leave`, a signal reaches it."""
        with self._lock:
            self._threads.add(threading.get_ident())
        self.check()

    def leave(self):
        with self._lock:
            self._threads.discard(threading.get_ident())

    @property
    def running(self):
        with self._lock:
            return bool(self._threads)

    def check(self, signo=None):
        """Notes a signal (`signo`, or one the interpreter has just received); the first one noted
        is handed on to every service thread at once. On a service thread that is about to start
        its service, a signal noted before is sent to it."""
        with self._lock:
            first = self.signo is None
            if first:
                self.signo = signo or self._received()
            if self.signo is None:
                return
            self.noted.set()
            if first:
                self.hand_on()
            elif threading.get_ident() in self._threads:
                signal.pthread_kill(threading.get_ident(), self.signo)

    def hand_on(self):
        """Sends the noted signal to every service thread that has not ended."""
        with self._lock:
            for ident in list(self._threads):
                signal.pthread_kill(ident, self.signo)

    def wakeup_fd(self):
        return self._wakeup

    def drain(self):
        """Takes what the interpreter wrote to the wakeup descriptor; notes a signal among it."""
        self.check()
        with self._lock:
            while self._received() is not None:
                pass

    def _on_signal(self, signo, frame):
        self.check(signo)
        # A handler that the program had set itself hears of the signal too, as without the launcher.
        previous = self._handlers.get(signo)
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
        except (BlockingIOError, OSError):
            return None
        return next((signo for signo in data if signo in SHUTDOWN_SIGNALS), None)


def run_threads(targets, before_entry=None, shutdown=None):
    """Calls each of `targets` (name -> function) on a thread of its own, after `before_entry(name)`
    there if given (waiting for the observer, say); returns name -> the exception it raised, or
    None, once all have returned. Called on the main thread, it takes the shutdown signals for the
    services (see Shutdown) until they have all ended, or for good if `shutdown` has them already;
    `shutdown` is where it notes them."""
    shutdown = shutdown or Shutdown()
    results = {}
    finished_read, finished_write = os.pipe()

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
            os.write(finished_write, b".")

    threads = [threading.Thread(target=run, args=item, name=item[0], daemon=True) for item in targets.items()]
    handles_signals = threading.current_thread() is threading.main_thread()
    installs = handles_signals and not shutdown.installed
    if installs:
        shutdown.install()
    if handles_signals:
        # The threads inherit this mask; this thread takes the signals again once they have started.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, SHUTDOWN_SIGNALS)
    try:
        for t in threads:
            t.start()
    finally:
        if handles_signals:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    try:
        wait_for_threads(shutdown, finished_read, len(threads))
    finally:
        if installs:
            shutdown.uninstall()
        os.close(finished_read)
        os.close(finished_write)
    for t in threads:
        t.join()
    return results


def wait_for_threads(shutdown, finished, count):
    """Until `count` threads have written to `finished`: a signal that the interpreter writes to the
    wakeup descriptor is noted and handed on at once, wherever in the process it was delivered,
    and again every HAND_ON_INTERVAL while any service thread runs."""
    ended = 0
    while ended < count:
        wakeup = shutdown.wakeup_fd()
        watched = [finished] + ([wakeup] if wakeup is not None else [])
        timeout = shutdown.HAND_ON_INTERVAL if shutdown.noted.is_set() else None
        try:
            ready, _, _ = select.select(watched, [], [], timeout)
        except KeyboardInterrupt:
            # From a handler the program put in place while the services run: Ctrl-C, which
            # stops the services all the same.
            shutdown.check(signal.SIGINT)
            continue
        try:
            if finished in ready:
                ended += len(os.read(finished, 256))
            if wakeup is not None and wakeup in ready:
                shutdown.drain()
            if shutdown.noted.is_set() and shutdown.running:
                shutdown.hand_on()
        except KeyboardInterrupt:
            shutdown.check(signal.SIGINT)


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


def say_ready():
    """Tells whoever started the launcher with ZUV_LAUNCHER_READY_FD that its handlers are in
    place: one byte on that descriptor, which is then closed. A stop sent before this moment may
    still meet the interpreter's own start."""
    fd = os.environ.get("ZUV_LAUNCHER_READY_FD")
    if not fd:
        return
    try:
        os.write(int(fd), b".")
        os.close(int(fd))
    except (ValueError, OSError):
        pass


def main(argv):
    if argv[:1] == ["cli"]:
        run_cli(argv[1:])
    # A stop may come at any moment from here on: the handlers go in first and stay until the end.
    shutdown = Shutdown()
    shutdown.install()
    say_ready()
    names = list(SERVICES) if argv == ["all"] else argv
    unknown = [n for n in names if n not in SERVICES]
    if not names or unknown or len(set(names)) != len(names):
        sys.stderr.write(USAGE)
        return 2
    failed = False
    results = run_services(names, shutdown=shutdown)
    shutdown.keep_until_exit()
    for name, error in results.items():
        if error is not None:
            failed = True
            sys.stderr.write(f"{name}: {type(error).__name__}: {error}\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
