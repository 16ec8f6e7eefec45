"""tests/netns-run: in the namespace it makes, the fixed service ports (50051-50063) are never
given to a client socket as its local port, for root and for a user mapped to root. Inside, the
kernel's ephemeral range is narrowed around those ports and then used up, by binding port 0 and
by connecting, so every port it could give is seen, whatever order it picks them in."""

import json
import os
import shutil
import subprocess
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NETNS_RUN = os.path.join(TOP, "tests", "netns-run")
PYTHON = "/usr/bin/python3"
RESERVED = range(50051, 50064)
# Narrowed ephemeral range inside the namespace: the reserved ports and a few on either side.
LOW, HIGH = 50040, 50075
NOBODY = 65534

# Runs inside the namespace: every local port the kernel hands out until it has none left.
PROBE = r"""
import json, socket, sys
low, high = int(sys.argv[1]), int(sys.argv[2])
with open("/proc/sys/net/ipv4/ip_local_reserved_ports") as f:
    reserved = f.read().strip()
with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
    f.write("%d %d" % (low, high))

def used_up(family, host):
    held, ports = [], []
    try:
        for _ in range(high - low + 2):
            s = socket.socket(family, socket.SOCK_STREAM)
            held.append(s)
            try:
                s.bind((host, 0))
            except OSError:
                break
            ports.append(s.getsockname()[1])
    finally:
        for s in held:
            s.close()
    return ports

def connected():
    held, ports = [], []
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 40000))  # outside the narrowed range
    listener.listen(128)
    try:
        for _ in range(high - low + 2):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            held.append(s)
            s.settimeout(30)
            try:
                s.connect(("127.0.0.1", 40000))
            except OSError:
                break
            held.append(listener.accept()[0])
            ports.append(s.getsockname()[1])
    finally:
        for s in held:
            s.close()
        listener.close()
    return ports

print(json.dumps({"reserved": reserved, "bind4": used_up(socket.AF_INET, "127.0.0.1"),
                  "bind6": used_up(socket.AF_INET6, "::1"), "connect": connected()}))
"""


def probe(prefix=()):
    done = subprocess.run([*prefix, NETNS_RUN, PYTHON, "-c", PROBE, str(LOW), str(HIGH)],
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError("netns-run failed (%d): %s" % (done.returncode, done.stderr))
    return json.loads(done.stdout)


class ReservedServicePorts(unittest.TestCase):
    def check(self, seen):
        self.assertEqual(seen["reserved"], "50051-50063")
        expected = set(range(LOW, HIGH + 1)) - set(RESERVED)
        for way in ("bind4", "bind6", "connect"):
            with self.subTest(way=way):
                # Each port once, every free one given, no reserved one.
                self.assertEqual(len(seen[way]), len(set(seen[way])), seen[way])
                self.assertEqual(set(seen[way]), expected, seen[way])

    def test_as_this_user(self):
        self.check(probe())

    def test_as_an_unprivileged_user_mapped_to_root(self):
        if os.getuid() != 0:
            self.skipTest("only root can take another user's identity here")
        setpriv = shutil.which("setpriv")
        if not setpriv:
            self.skipTest("no setpriv")
        prefix = (setpriv, "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups")
        if subprocess.run([*prefix, "unshare", "--user", "true"], capture_output=True, timeout=30).returncode != 0:
            self.skipTest("user namespaces are not open to unprivileged users here")
        self.check(probe(prefix))


if __name__ == "__main__":
    unittest.main()
