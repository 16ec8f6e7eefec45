"""A scripted observer for the configuration service's start-up, served by grpcio (run it with
Debian's /usr/bin/python3). Listens on [::1]:50060, prints "LISTENING" once it does, then one line
per call it receives ("WaitForService config", "NotifyReady config", "NotifyDroneSelected TQ58",
"GetDroneState " answered with the initial, empty state),
and runs until its standard input closes.

The first argument says how WaitForService answers: permit, deny (PermissionDenied) or refuse
(Unavailable "observer says no"); fail-ready permits, then refuses NotifyReady (Unavailable
"not ready for you")."""

import sys
from concurrent import futures

import grpc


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
        return grpc.unary_unary_rpc_method_handler(handler, request_deserializer=bytes, response_serializer=bytes)

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    methods = {name: record(name) for name in ("WaitForService", "NotifyReady", "NotifyFailed", "NotifyDroneSelected",
                                              "GetDroneState")}
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("zuv.observer.ObserverService", methods),))
    server.add_insecure_port("[::1]:50060")
    server.start()
    print("LISTENING", flush=True)
    sys.stdin.read()
    server.stop(0)


if __name__ == "__main__":
    main()
