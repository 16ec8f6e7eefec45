"""Makes one unary gRPC call with grpcio (run it with Debian's /usr/bin/python3) once the server
is up, waiting at most 30 s for it, and prints "OK <reply bytes in hex>" or "<status code name>
<message>". Arguments: the address ("[::1]:50054"), the method path, the request in hex."""

import sys

import grpc


def main():
    address, path, request = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3] if len(sys.argv) > 3 else "")
    with grpc.insecure_channel(address) as channel:
        call = channel.unary_unary(path, request_serializer=bytes, response_deserializer=bytes)
        try:
            print("OK", call(request, timeout=30, wait_for_ready=True).hex())
        except grpc.RpcError as e:
            print(e.code().name, e.details())


if __name__ == "__main__":
    main()
