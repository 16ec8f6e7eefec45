"""A stand-in MSP service for the DXL service's start-up, served by grpcio (run it with Debian's
/usr/bin/python3). Listens on [::1]:50051, prints "LISTENING" once it does, and answers the bus
passthrough as if one healthy module of every id were on the bus: a status packet from the id of
the packet sent last, with zeros for the registers a READ_DATA asks for. Runs until its standard
input closes."""

import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from grpc_fake import raw, serve_until_stdin_closes  # noqa: E402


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

    serve_until_stdin_closes("zuv.msp.MspService", {"DxlSendMessage": raw(send), "DxlReadMessage": raw(read)}, "[::1]:50051")


if __name__ == "__main__":
    main()
