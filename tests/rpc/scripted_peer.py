"""A gRPC server played from a script with python3-h2, for replies no sound server sends.
Prints "PORT <n>" once it listens and runs until its standard input closes."""

import select
import socket
import struct
import sys

import h2.config
import h2.connection
import h2.events


def frame(payload: bytes, flag: int = 0, length=None) -> bytes:
    return struct.pack(">BI", flag, len(payload) if length is None else length) + payload


OK = [(":status", "200"), ("content-type", "application/grpc")]

# path -> (headers, data, trailers); trailers None means headers only, ending the stream.
SCRIPT = {
    "/test.Scripted/Missing": (OK, b"", [("grpc-status", "0")]),
    "/test.Scripted/MissingTrailersOnly": (OK + [("grpc-status", "0")], None, None),
    "/test.Scripted/Compressed": (OK + [("grpc-encoding", "gzip")], frame(b"\x0a\x01x"), [("grpc-status", "0")]),
    "/test.Scripted/Flag1": (OK, frame(b"\x0a\x01x", flag=1), [("grpc-status", "0")]),
    "/test.Scripted/Flag2": (OK, frame(b"\x0a\x01x", flag=2), [("grpc-status", "0")]),
    "/test.Scripted/TooLarge": (OK, frame(b"", length=4194305), [("grpc-status", "0")]),
    "/test.Scripted/Partial": (OK, frame(b"\x0a\x03abc")[:6], [("grpc-status", "0")]),
    "/test.Scripted/Status": (OK + [("grpc-status", "14"), ("grpc-message", "%D1%83%20down")], None, None),
    "/test.Scripted/StatusInTrailers": (OK, b"", [("grpc-status", "5"), ("grpc-message", "not%20here")]),
    "/test.Scripted/Http503": ([(":status", "503")], None, None),
    "/test.Scripted/Reply": (OK, frame(b"\x0a\x02ok"), [("grpc-status", "0")]),
    "/test.Scripted/BadReply": (OK, frame(b"\x0a\x01\xff"), [("grpc-status", "0")]),
    "/test.Scripted/TwoReplies": (OK, frame(b"\x0a\x05first") + frame(b"\x0a\x06second"), [("grpc-status", "0")]),
}


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.paths = {}
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def on_data(self, data):
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                self.paths[event.stream_id] = dict(event.headers)[":path"]
            elif isinstance(event, h2.events.DataReceived):
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.answer(event.stream_id)
        self.flush()

    def answer(self, sid):
        headers, data, trailers = SCRIPT.get(self.paths.get(sid), (OK + [("grpc-status", "12")], None, None))
        if trailers is None:
            self.conn.send_headers(sid, headers, end_stream=True)
            return
        self.conn.send_headers(sid, headers)
        if data:
            self.conn.send_data(sid, data)
        self.conn.send_headers(sid, trailers, end_stream=True)


def main():
    listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("::1", int(sys.argv[1]) if len(sys.argv) > 1 else 0))
    listener.listen(16)
    print("PORT", listener.getsockname()[1], flush=True)
    conns = {}
    while True:
        readable, _, _ = select.select([listener, sys.stdin, *conns], [], [])
        for r in readable:
            if r is sys.stdin:
                if not sys.stdin.readline():
                    return
            elif r is listener:
                sock, _ = listener.accept()
                conns[sock] = Connection(sock)
            else:
                try:
                    data = r.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    r.close()
                    del conns[r]
                else:
                    conns[r].on_data(data)


if __name__ == "__main__":
    main()
