"""The echo service served by grpcio, another implementation, for our client to call.
Prints "PORT <n>" once it listens and runs until its standard input closes."""

import sys
from concurrent import futures

import grpc

import echo_pb2


def echo(request, context):
    if request.status_code:
        code = next(c for c in grpc.StatusCode if c.value[0] == request.status_code)
        context.abort(code, request.status_message)
    payload = b"r" * request.reply_size if request.reply_size else request.payload
    return echo_pb2.EchoReply(text=request.text, payload=payload)


def main():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    handler = grpc.method_handlers_generic_handler("zuv.test.EchoService", {
        "Echo": grpc.unary_unary_rpc_method_handler(echo, request_deserializer=echo_pb2.EchoRequest.FromString,
                                                    response_serializer=echo_pb2.EchoReply.SerializeToString),
    })
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("[::1]:0")
    server.start()
    print("PORT", port, flush=True)
    sys.stdin.read()
    server.stop(0)


if __name__ == "__main__":
    main()
