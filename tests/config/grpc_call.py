"""Makes one unary gRPC call with grpcio (run it with Debian's /usr/bin/python3) and prints
"OK <reply bytes in hex>" or "<status code name> <message>".
Arguments: the address ("[::1]:50059"), the method path ("/zuv.config.ConfigService/GetMSPConfig"),
then optionally a text for field 1 of the request (absent: the empty message)."""

import sys

import grpc


def main():
    address, path = sys.argv[1], sys.argv[2]
    request = b""
    if len(sys.argv) > 3:
        text = sys.argv[3].encode()
        request = b"\x0a" + bytes([len(text)]) + text if text else b""
    with grpc.insecure_channel(address) as channel:
        call = channel.unary_unary(path, request_serializer=bytes, response_deserializer=bytes)
        try:
            reply = call(request, timeout=10)
            print("OK", reply.hex())
        except grpc.RpcError as e:
            print(e.code().name, e.details())


if __name__ == "__main__":
    main()
