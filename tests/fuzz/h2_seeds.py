"""Writes the seed corpora of the HTTP/2 harnesses (Debian's python3 with python3-h2): for
grpc_server and gateway_h2, conversations as a gRPC or HTTP client sends them after the preface;
for grpc_client, a gRPC server's answers to calls on streams 1, 3 and 5. Run from the repository
root: /usr/bin/python3 tests/fuzz/h2_seeds.py"""

import os
import struct

import h2.config
import h2.connection
import h2.settings

HERE = os.path.dirname(os.path.abspath(__file__))
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(payload: bytes) -> bytes:
    return struct.pack(">BI", 0, len(payload)) + payload


def request(path, extra=()):
    return [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "fuzz"),
            ("content-type", "application/grpc"), ("te", "trailers"), *extra]


def client_conversation(steps) -> bytes:
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    for step in steps:
        step(conn)
    data = conn.data_to_send()
    assert data.startswith(PREFACE)
    return data[len(PREFACE):]


def call(path, body, extra=(), end=True):
    def step(conn):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, request(path, extra))
        conn.send_data(sid, body, end_stream=end)
    return step


def reset(sid):
    return lambda conn: conn.reset_stream(sid, error_code=8)


SERVER = {
    "echo": [call("/fuzz.Test/Echo", frame(b"\x0a\x02hi"))],
    "wait_then_reset": [call("/fuzz.Test/Wait", frame(b"\x07\x00")), reset(1)],
    "deadline_meets_wait": [call("/fuzz.Test/Wait", frame(b"\x05\x00"), [("grpc-timeout", "3m")])],
    "relay_then_reset": [call("/fuzz.Test/Relay", frame(b"x")), call("/fuzz.Test/Relay", frame(b"y")), reset(3)],
    "long_status": [call("/fuzz.Test/Wait", frame(b"\x00\x01" + "у".encode() * 200))],
    "unfinished_and_odd_headers": [
        call("/fuzz.Test/Echo", b"\x00\x00\x00\x00\x0a", end=False),
        call("/fuzz.Test/Echo", frame(b""), [("grpc-encoding", "gzip")]),
        call("/fuzz.Test/Wait", frame(b"\x03\x00"), [("grpc-timeout", "99999999H")]),
        call("/fuzz.Test/Nope", frame(b"")),
    ],
}


def server_answers(steps) -> bytes:
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    client.initiate_connection()
    for sid in (1, 3, 5):
        client.send_headers(sid, request("/fuzz.Test/Call"))
        client.send_data(sid, frame(b"\x0a\x03req"), end_stream=True)
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    server.initiate_connection()
    server.receive_data(client.data_to_send())
    for step in steps:
        step(server)
    return server.data_to_send()


def reply(sid, body, status="0", headers=(("content-type", "application/grpc"),)):
    def step(conn):
        conn.send_headers(sid, [(":status", "200"), *headers])
        conn.send_data(sid, body)
        conn.send_headers(sid, [("grpc-status", status)], end_stream=True)
    return step


def trailers_only(sid, status, message, http="200"):
    return lambda conn: conn.send_headers(
        sid, [(":status", http), ("content-type", "application/grpc"), ("grpc-status", status),
              ("grpc-message", message)], end_stream=True)


CLIENT = {
    "replies": [reply(1, frame(b"\x0a\x02ok")), reply(3, frame(b"x" * 20)), trailers_only(5, "5", "not%20here")],
    "resets_and_goaway": [lambda c: c.reset_stream(1, error_code=7), lambda c: c.reset_stream(3, error_code=11),
                          lambda c: c.close_connection(error_code=0, last_stream_id=5)],
    "odd_replies": [reply(1, frame(b"z"), headers=(("grpc-encoding", "gzip"),)),
                    lambda c: c.send_headers(3, [(":status", "503")], end_stream=True),
                    reply(5, b"\x00\x00\x00\x00\x09abc")],
    "ping_and_partial": [lambda c: c.ping(b"12345678"),
                         lambda c: c.send_headers(1, [(":status", "200")]),
                         lambda c: c.send_data(1, b"\x00\x00\x00\x00\x02a")],
}


def http_request(method, path, extra=(), authority="localhost"):
    return [(":method", method), (":scheme", "http"), (":path", path), (":authority", authority), *extra]


def http_call(method, path, body=None, extra=(), authority="localhost", end=True):
    def step(conn):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, http_request(method, path, extra, authority), end_stream=body is None and end)
        if body is not None:
            conn.send_data(sid, body, end_stream=end)
    return step


JSON = (("content-type", "application/json"),)
LAND = "/zuv-api/gateway/nav/cmd/land"

GATEWAY = {
    "get": [http_call("GET", "/zuv-api/gateway/msp/attitude", extra=(("origin", "http://localhost:3000"),))],
    "post_json": [http_call("POST", "/zuv-api/gateway/dxl/ping", b'{"id":1}', JSON)],
    "head_and_options": [http_call("HEAD", "/zuv-api/gateway/vis/image"),
                         http_call("OPTIONS", LAND, extra=(("origin", "http://[::1]"),
                                                            ("access-control-request-method", "POST")))],
    "bad_json": [http_call("POST", "/zuv-api/gateway/nav/cmd/yaw", b'{"data": -1, "data": 2,}', JSON)],
    "early_answers": [http_call("POST", LAND, b"x" * 100, JSON, authority="attacker.example", end=False),
                      http_call("POST", LAND, b"{}", (("content-type", "text/plain"),), end=False),
                      http_call("POST", "/zuv-api/gateway/vis/image", b"{}", JSON, end=False),
                      http_call("POST", LAND, b"{}", (*JSON, ("content-length", "3000000")), end=False),
                      lambda c: c.send_data(1, b"y" * 100, end_stream=True)],
    "body_in_parts": [http_call("POST", "/zuv-api/gateway/nav/cmd/takeoff", b'{"da', JSON, end=False),
                      lambda c: c.send_data(1, b'ta": 1.5}', end_stream=True)],
    "reset_and_settings": [http_call("GET", "/zuv-api/gateway/vis/blobs"),
                           lambda c: c.reset_stream(1, error_code=8),
                           lambda c: c.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0}),
                           http_call("GET", "/zuv-api/gateway/vis/qrcodes"),
                           lambda c: c.ping(b"12345678")],
}


def write(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write(os.path.join(HERE, "corpus", "grpc_server"), {n: client_conversation(s) for n, s in SERVER.items()})
    write(os.path.join(HERE, "corpus", "grpc_client"), {n: server_answers(s) for n, s in CLIENT.items()})
    write(os.path.join(HERE, "corpus", "gateway_h2"), {n: client_conversation(s) for n, s in GATEWAY.items()})
