"""Runs Python snippets in a child interpreter against the built modules, from an empty folder."""

import os
import select
import signal
import subprocess
import sys
import tempfile
import time

# Each shutdown signal with the name the services log it under.
SHUTDOWN_SIGNALS = [
    (signal.SIGINT, "SIGINT"),
    (signal.SIGQUIT, "ctrl-break"),
    (signal.SIGHUP, "ctrl-close"),
    (signal.SIGTERM, "SIGTERM"),
]


def log_lines(err):
    """The log lines of a child's standard error without their time, sorted: services on threads
    of one process log in no promised order."""
    return sorted(line.split(" ", 1)[1] for line in err.splitlines())


def child_env(**extra):
    env = dict(os.environ)
    for name in ("NO_COLOR", "CLICOLOR_FORCE", "CLICOLOR", "TERM", "CI"):
        env.pop(name, None)
    env["NO_COLOR"] = "1"
    env.update({k: v for k, v in extra.items() if v is not None})
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
    return env


def run(code, timeout=60, **env):
    """Runs the snippet to its end; returns the CompletedProcess (text mode)."""
    with tempfile.TemporaryDirectory() as cwd:
        return subprocess.run(
            [sys.executable, "-c", code], cwd=cwd, env=child_env(**env), capture_output=True, text=True, timeout=timeout
        )


class Child:
    """A child interpreter running `code`, or the `program` (a script and its arguments), whose
    standard output can be awaited line by line; `pass_fds` are descriptors it inherits."""

    def __init__(self, code=None, *, program=None, pass_fds=(), **env):
        self._cwd = tempfile.TemporaryDirectory()
        self.proc = subprocess.Popen(
            [sys.executable, *(program or ["-c", code])],
            cwd=self._cwd.name,
            env=child_env(**env),
            pass_fds=pass_fds,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self._buffer = b""

    def send(self, line):
        """Writes `line` to the child's standard input."""
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def wait_for_line(self, expected, timeout=20):
        """Waits until the child prints `expected` as a line; False if it does not in time."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            if (expected + "\n").encode() in self._buffer:
                self._buffer = self._buffer.replace((expected + "\n").encode(), b"", 1)
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                return False
            chunk = os.read(fd, 4096)
            if not chunk:
                return False
            self._buffer += chunk

    def finish(self, timeout=20):
        """Waits for the child to end; returns (exit status, stdout rest, stderr)."""
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            err += b"\n(the child did not end)"
        self._cwd.cleanup()
        return self.proc.returncode, (self._buffer + out).decode(), err.decode()
