"""Reading what a child process shows on a pseudo-terminal."""

import os
import select
import time


def read_terminal(master, timeout):
    """Everything written to the terminal whose master end is `master` until its last writer has
    closed it, or until `timeout` seconds have passed."""
    shown = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not select.select([master], [], [], max(0.0, deadline - time.monotonic()))[0]:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # Linux reports a terminal without writers as an I/O error
            break
        if not chunk:
            break
        shown += chunk
    return shown
