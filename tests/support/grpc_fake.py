"""The frame of the gRPC fakes that tests run beside a service (grpcio, under Debian's
/usr/bin/python3): one service's unary methods served on a thread pool until standard input closes,
the process saying on standard output once it listens."""

import sys
from concurrent import futures

import grpc


def raw(handler):
    """A unary method whose requests and replies are the serialized messages themselves."""
    return grpc.unary_unary_rpc_method_handler(handler, request_deserializer=bytes, response_serializer=bytes)


def serve_until_stdin_closes(service, methods, address, ready="LISTENING", workers=4):
    """Serves `methods` (name: method handler, e.g. raw(f)) as `service` on `address`, prints
    `ready` with the bound port in place of "{port}" once it listens, and stops when standard input
    closes."""
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=workers))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(service, methods),))
    port = server.add_insecure_port(address)
    server.start()
    print(ready.format(port=port), flush=True)
    sys.stdin.read()
    server.stop(0)
