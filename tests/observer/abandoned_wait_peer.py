"""One trial against a fresh observer on the port given: a client resets its waiting
WaitForService("msp") and, in the same write, sends NotifyReady("config"), which lets msp through.
The abandoned waiter must change nothing: a real WaitForService("msp") after it is let through at
once. Exits 0 when it is, 1 with the reason otherwise. Run by Debian's python3 (python3-h2)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rpc"))

from h2_peer import H2Client, grpc_frame  # noqa: E402

PREFIX = "/zuv.observer.ObserverService/"


def named(name: str) -> bytes:
    # ServiceRequest and NotifyRequest alike: the name is field 1.
    data = name.encode()
    return grpc_frame(b"\x0a" + bytes([len(data)]) + data)


def admitted(r) -> bool:
    return r.header("grpc-status") == "0" and r.data == grpc_frame(b"\x08\x01")  # ready = true


def main(port: int) -> str:
    c = H2Client(port)
    try:
        if not admitted(c.call(PREFIX + "WaitForService", named("config"))):
            return "config was not let through"
        waiting = c.start(PREFIX + "WaitForService")
        c.send(waiting, named("msp"), end_stream=True)
        c.ping()  # the server has read the call and its handler waits for config
        if c.responses[waiting].headers is not None:
            return "msp was answered before config was ready"
        with c.one_write():
            c.conn.reset_stream(waiting, error_code=8)  # CANCEL
            ready = c.start(PREFIX + "NotifyReady")
            c.send(ready, named("config"), end_stream=True)
        r = c.wait(ready)
        if r.header("grpc-status") != "0":
            return f"NotifyReady failed: {r.headers} {r.trailers}"
        r = c.call(PREFIX + "WaitForService", named("msp"), extra_headers=[("grpc-timeout", "3S")])
        if not admitted(r):
            return f"a real waiter after the abandoned one was not let through: {r.headers} {r.trailers}"
        return ""
    finally:
        c.close()


if __name__ == "__main__":
    failure = main(int(sys.argv[1]))
    if failure:
        print(failure, file=sys.stderr)
    sys.exit(1 if failure else 0)
