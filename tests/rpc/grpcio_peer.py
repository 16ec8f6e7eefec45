"""The echo service served by grpcio, another implementation, for our client to call.
Prints "PORT <n>" once it listens and runs until its standard input closes."""

import os
import sys

import grpc

import echo_pb2

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from grpc_fake import serve_until_stdin_closes  # noqa: E402


def echo(request, context):
    if request.status_code:
        code = next(c for c in grpc.StatusCode if c.value[0] == request.status_code)
        context.abort(code, request.status_message)
    payload = b"r" * request.reply_size if request.reply_size else request.payload
    return echo_pb2.EchoReply(text=request.text, payload=payload)


def main():
    serve_until_stdin_closes("zuv.test.EchoService", {
        "Echo": grpc.unary_unary_rpc_method_handler(echo, request_deserializer=echo_pb2.EchoRequest.FromString,
                                                    response_serializer=echo_pb2.EchoReply.SerializeToString),
    }, "[::1]:0", ready="PORT {port}", workers=2)


if __name__ == "__main__":
    main()
