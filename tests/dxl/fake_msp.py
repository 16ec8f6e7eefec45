"""A stand-in MSP service for the DXL service's start-up, served by grpcio (run it with Debian's
/usr/bin/python3). Listens on [::1]:50051, prints "LISTENING" once it does, and answers the bus
passthrough as if one healthy module of every id were on the bus: a status packet from the id of
the packet sent last, with zeros for the registers a READ_DATA asks for. Runs until its standard
input closes."""

import sys
from concurrent import futures
import threading

import grpc


def field_bytes(data):
    """Field 1 (bytes) of a DxlRawMessage; empty when absent."""
    if len(data) < 2 or data[0] != 0x0A:
        return b""
    length, shift, i = 0, 0, 1
    while True:
        length |= (data[i] & 0x7F) << shift
        shift += 7
        i += 1
        if not data[i - 1] & 0x80:
            break
    return data[i:i + length]


def status_packet(module, parameters):
    body = bytes([module, len(parameters) + 2, 0]) + parameters
    return b"\xff\xff" + body + bytes([~sum(body) & 0xFF])


def main():
    lock = threading.Lock()
    last = [b""]

    def send(request, context):
        with lock:
            last[0] = field_bytes(request)
        return b""

    def read(request, context):
        with lock:
            packet = last[0]
        if len(packet) < 6:
            return b""
        count = packet[6] if packet[4] == 0x02 and len(packet) >= 8 else 0
        reply = status_packet(packet[2], bytes(count))
        return b"\x0a" + bytes([len(reply)]) + reply

    handlers = {
        "DxlSendMessage": grpc.unary_unary_rpc_method_handler(send, request_deserializer=bytes, response_serializer=bytes),
        "DxlReadMessage": grpc.unary_unary_rpc_method_handler(read, request_deserializer=bytes, response_serializer=bytes),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("zuv.msp.MspService", handlers),))
    server.add_insecure_port("[::1]:50051")
    server.start()
    print("LISTENING", flush=True)
    sys.stdin.read()
    server.stop(0)


if __name__ == "__main__":
    main()
