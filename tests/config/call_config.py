"""Calls one ConfigService method on [::1]:50059 with grpcio (run it with Debian's
/usr/bin/python3) and prints "OK <reply bytes in hex>" or "<status code name> <message>".
Arguments: the method name, then for SelectConfigByDrone the board identifier."""

import sys

import grpc


def main():
    method = sys.argv[1]
    request = b""
    if len(sys.argv) > 2:
        board = sys.argv[2].encode()
        request = b"\x0a" + bytes([len(board)]) + board if board else b""
    with grpc.insecure_channel("[::1]:50059") as channel:
        call = channel.unary_unary("/zuv.config.ConfigService/" + method,
                                   request_serializer=bytes, response_deserializer=bytes)
        try:
            reply = call(request, timeout=10)
            print("OK", reply.hex())
        except grpc.RpcError as e:
            print(e.code().name, e.details())


if __name__ == "__main__":
    main()
