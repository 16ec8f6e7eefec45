"""The echo method served by grpcio for comparison: raw bytes in, the same reply our echo
server gives (EchoReply{text} has the same field number as EchoRequest{text})."""

import sys
from concurrent import futures

import grpc


def echo(request: bytes, context) -> bytes:
    # EchoRequest{text: t} and EchoReply{text: t} encode alike; other fields are not sent here.
    return request


def main():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    handler = grpc.method_handlers_generic_handler(
        "zuv.test.EchoService", {"Echo": grpc.unary_unary_rpc_method_handler(echo)})
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("[::1]:0")
    server.start()
    print("PORT", port, flush=True)
    sys.stdin.read()
    server.stop(0)


if __name__ == "__main__":
    main()
