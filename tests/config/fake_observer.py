"""A scripted observer for the configuration service's start-up, served by grpcio (run it with
Debian's /usr/bin/python3). Listens on [::1]:50060, prints "LISTENING" once it does, then one line
per call it receives ("WaitForService config", "NotifyReady config", "NotifyDroneSelected TQ58",
"GetDroneState " answered with the initial, empty state),
and runs until its standard input closes.

The first argument says how WaitForService answers: permit, deny (PermissionDenied) or refuse
(Unavailable "observer says no"); fail-ready permits, then refuses NotifyReady (Unavailable
"not ready for you")."""

import os
import sys

import grpc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from grpc_fake import raw, serve_until_stdin_closes  # noqa: E402


def text_field(data):
    """Field 1 of a message with one string field; empty when absent."""
    if len(data) >= 2 and data[0] == 0x0A:
        return data[2:2 + data[1]].decode("utf-8", "replace")
    return ""


def main():
    mode = sys.argv[1]

    def record(name):
        def handler(request, context):
            print(name, text_field(request), flush=True)
            if name == "WaitForService":
                if mode == "deny":
                    context.abort(grpc.StatusCode.PERMISSION_DENIED, "config disabled for current drone")
                if mode == "refuse":
                    context.abort(grpc.StatusCode.UNAVAILABLE, "observer says no")
                return b"\x08\x01"
            if name == "NotifyReady" and mode == "fail-ready":
                context.abort(grpc.StatusCode.UNAVAILABLE, "not ready for you")
            return b""
        return raw(handler)

    methods = {name: record(name) for name in ("WaitForService", "NotifyReady", "NotifyFailed", "NotifyDroneSelected",
                                              "GetDroneState")}
    serve_until_stdin_closes("zuv.observer.ObserverService", methods, "[::1]:50060")


if __name__ == "__main__":
    main()
