#!/usr/bin/env python3.12
"""Runs services of zuv_api_core in one process, each on a thread of its own, or its command-line tool.

    launcher.py observer config msp ...   the named services (or: all)
    launcher.py cli config list           the command-line tool with the given arguments

Returns when every service has ended; exits 1 if any of them failed. Ctrl-C stops them all: the
services receive it themselves while they run, and the launcher passes on one that arrives while a
service is still starting.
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


def run_threads(targets, resend_interval=0.2):
    """Calls each of `targets` (name -> function) on a thread of its own; returns name -> the
    exception it raised, or None, once all have returned."""
    results = {}
    finished = queue.SimpleQueue()

    def run(name, fn):
        try:
            fn()
            results[name] = None
        except BaseException as e:
            results[name] = e
        finally:
            finished.put(name)

    threads = [threading.Thread(target=run, args=item, name=item[0], daemon=True) for item in targets.items()]
    # A Ctrl-C in the middle of a start would leave a thread half started: hold it until all run.
    # The threads inherit the mask, so the launcher's own thread takes the signal for the process.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    for t in threads:
        t.start()
    held = True
    interrupted = False
    # Waits on the queue rather than Thread.join: an interrupted join marks a running thread as
    # stopped in Python 3.12. The queue only wakes this loop; `results` says who has ended.
    while held or len(results) < len(threads):
        try:
            if held:
                held = False
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
            if len(results) < len(threads):
                try:
                    finished.get(timeout=resend_interval)
                except queue.Empty:
                    pass
            if interrupted and len(results) < len(threads):
                # Ctrl-C came while a service was still starting up, before its handlers were in
                # place: pass it on again until every service has ended.
                os.kill(os.getpid(), signal.SIGINT)
        except KeyboardInterrupt:
            interrupted = True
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


def run_services(names, module=None):
    if module is None:
        import zuv_api_core as module
    targets = {name: getattr(module, name + "_runtime") for name in names}
    if "observer" in targets and len(targets) > 1:
        # The other services ask the observer for permission once, without retry: they start only
        # once it listens, or once it has ended (then they fail as they would alone).
        observer = targets["observer"]
        observer_ended = threading.Event()

        def run_observer():
            try:
                observer()
            finally:
                observer_ended.set()

        def after_observer(fn):
            def run():
                observer_listening(lambda: not observer_ended.is_set())
                fn()

            return run

        targets = {name: run_observer if name == "observer" else after_observer(fn) for name, fn in targets.items()}
    return run_threads(targets)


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
