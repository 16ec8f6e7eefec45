"""The gRPC server on the wire: raw HTTP/2 probes of every request-handling rule, and a client
of another implementation (grpcio) calling it."""

import os
import time
import unittest
from concurrent import futures

import grpc

import echo_pb2
from h2_peer import TIMEOUT, H2Client, TestServer, grpc_frame

ECHO = "/zuv.test.EchoService/Echo"
STATS = "/zuv.test.EchoService/Stats"
OK_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]
UNIMPLEMENTED = [(":status", "200"), ("grpc-status", "12"), ("content-type", "application/grpc")]
LIMIT = 4194304


def status_headers(code, message=None, metadata=()):
    h = [(":status", "200"), ("content-type", "application/grpc"), *metadata, ("grpc-status", str(code))]
    if message is not None:
        h.append(("grpc-message", message))
    return h


def echo(**fields) -> bytes:
    return echo_pb2.EchoRequest(**fields).SerializeToString()


class ServerWireTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = TestServer(os.environ["RPC_TEST_SERVER"])
        cls.proc = cls.server.proc
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        if not cls.server.stop():
            raise AssertionError("the test server did not end cleanly")

    def setUp(self):
        self.client = H2Client(self.port)

    def tearDown(self):
        self.client.close()

    def stats(self):
        with _Closing(H2Client(self.port)) as c:
            r = c.call(STATS, grpc_frame(b""))
        reply = echo_pb2.EchoReply.FromString(r.data[5:])
        return dict(kv.split("=") for kv in reply.text.split())

    def wait_stats(self, key, at_least):
        deadline = time.monotonic() + TIMEOUT
        while True:
            value = int(self.stats()[key])
            if value >= at_least or time.monotonic() > deadline:
                return value
            time.sleep(0.01)

    def assert_reply(self, r, payload: bytes):
        self.assertEqual(r.headers, OK_HEADERS)
        self.assertEqual(r.data, grpc_frame(payload))
        self.assertEqual(r.trailers, [("grpc-status", "0")])
        self.assertTrue(r.ended)

    def assert_trailers_only(self, r, headers):
        self.assertEqual(r.headers, headers)
        self.assertTrue(r.ended_with_headers)
        self.assertIsNone(r.trailers)
        self.assertEqual(r.data, b"")

    # Routing

    def test_reply_is_headers_frame_trailers(self):
        r = self.client.call(ECHO, grpc_frame(echo(text="hi")))
        self.assert_reply(r, echo_pb2.EchoReply(text="hi").SerializeToString())

    def test_paths_that_name_no_method_are_unimplemented(self):
        for path in ["/zuv.test.EchoService/echo", ECHO + "/", "/zuv.test.EchoService/", "/zuv.dxl.DxlService/Ping",
                     "/zuv.test.EchoService/%45cho", "/"]:
            with self.subTest(path=path):
                r = self.client.call(path, grpc_frame(echo(text="x")))
                self.assert_trailers_only(r, UNIMPLEMENTED)

    def test_unknown_method_is_answered_before_the_body_ends(self):
        sid = self.client.start("/zuv.test.EchoService/Nope")
        self.client.send(sid, b"\x00\x00\x00")  # the body goes on
        r = self.client.wait(sid)
        self.assert_trailers_only(r, UNIMPLEMENTED)

    def test_query_string_is_not_part_of_the_path(self):
        r = self.client.call(ECHO + "?x=1", grpc_frame(echo(text="q")))
        self.assert_reply(r, echo_pb2.EchoReply(text="q").SerializeToString())

    def test_http_method_and_content_type_play_no_part(self):
        r = self.client.call(ECHO, grpc_frame(echo(text="g")), method="GET", content_type="text/plain")
        self.assert_reply(r, echo_pb2.EchoReply(text="g").SerializeToString())

    # Request encoding

    def test_compressed_request_is_refused_with_accept_encoding(self):
        r = self.client.call(ECHO, grpc_frame(echo(text="z")), extra_headers=[("grpc-encoding", "gzip")])
        self.assert_trailers_only(r, status_headers(
            12, "Content%20is%20compressed%20with%20%60gzip%60%20which%20isn't%20supported",
            [("grpc-accept-encoding", "identity")]))

    def test_identity_encoding_is_accepted(self):
        r = self.client.call(ECHO, grpc_frame(echo(text="i")), extra_headers=[("grpc-encoding", "identity")])
        self.assert_reply(r, echo_pb2.EchoReply(text="i").SerializeToString())

    def test_accept_encoding_gzip_still_gets_an_uncompressed_reply(self):
        r = self.client.call(ECHO, grpc_frame(echo(text="u")), extra_headers=[("grpc-accept-encoding", "gzip")])
        self.assert_reply(r, echo_pb2.EchoReply(text="u").SerializeToString())

    # Frame checks, made from the 5-byte prefix before the payload arrives

    def test_frame_prefix_checks(self):
        cases = [
            (b"\x01\x00\x00\x00\x01", status_headers(13, "protocol%20error:%20received%20message%20with%20compressed-flag"
                                                         "%20but%20no%20grpc-encoding%20was%20specified")),
            (b"\x02\x00\x00\x00\x01", status_headers(13, "protocol%20error:%20received%20message%20with%20invalid%20"
                                                         "compression%20flag:%202%20(valid%20flags%20are%200%20and%201),"
                                                         "%20while%20sending%20request")),
            (b"\x00\x00\x40\x00\x01", status_headers(11, "Error,%20decoded%20message%20length%20too%20large:%20found%20"
                                                         "4194305%20bytes,%20the%20limit%20is:%204194304%20bytes")),
        ]
        for prefix, expected in cases:
            with self.subTest(prefix=prefix):
                client = H2Client(self.port)
                try:
                    sid = client.start(ECHO)
                    client.send(sid, prefix)  # no payload and no end of stream: the answer comes anyway
                    r = client.wait(sid)
                    self.assert_trailers_only(r, expected)
                finally:
                    client.close()

    def test_message_of_exactly_the_limit_is_accepted(self):
        payload = b"p" * (LIMIT - 5)  # key, 4-byte length, bytes: LIMIT in all
        message = echo(payload=payload)
        self.assertEqual(len(message), LIMIT)
        r = self.client.call(ECHO, grpc_frame(message))
        self.assert_reply(r, echo_pb2.EchoReply(payload=payload).SerializeToString())

    def test_large_replies_on_interleaved_streams_arrive_byte_exact(self):
        # Distinct bytes per stream, so that a reply's DATA frames written out of order, or from
        # the wrong stream's message, show.
        payloads = [bytes((i * 37 + n * 11 + (n >> 8)) & 0xFF for n in range(300 * 1024 + i)) for i in range(4)]
        sids = [self.client.start(ECHO) for _ in payloads]
        for sid, payload in zip(sids, payloads):
            self.client.send(sid, grpc_frame(echo(payload=payload)), end_stream=True)
        for sid, payload in zip(sids, payloads):
            self.assert_reply(self.client.wait(sid), echo_pb2.EchoReply(payload=payload).SerializeToString())

    def test_empty_body_is_missing_request(self):
        missing = status_headers(13, "Missing%20request%20message.")
        r = self.client.call(ECHO, b"")  # an empty DATA frame ends the stream
        self.assert_trailers_only(r, missing)
        sid = self.client.start(ECHO, end_stream=True)  # headers only
        self.assert_trailers_only(self.client.wait(sid), missing)

    def test_body_ending_inside_a_frame_is_unexpected_eof(self):
        eof = status_headers(13, "Unexpected%20EOF%20decoding%20stream.")
        for body in [b"\x00\x00\x00", grpc_frame(b"abcdefghij")[:9], grpc_frame(echo(text="a")) + b"\x00"]:
            with self.subTest(body=body):
                self.assert_trailers_only(self.client.call(ECHO, body), eof)

    def test_announced_length_never_sent_is_unexpected_eof(self):
        sid = self.client.start(ECHO)
        self.client.send(sid, b"\x00\x00\x00\x00\x0a")
        self.client.ping()
        self.assertIsNone(self.client.responses[sid].headers)  # still waiting for the payload
        self.client.end(sid)
        self.assert_trailers_only(self.client.wait(sid), status_headers(13, "Unexpected%20EOF%20decoding%20stream."))

    def test_zero_length_message_is_the_default_request(self):
        r = self.client.call(ECHO, grpc_frame(b""))
        self.assert_reply(r, b"")

    def test_second_frame_is_decoded_and_dropped(self):
        r = self.client.call(ECHO, grpc_frame(echo(text="first")) + grpc_frame(echo(text="second")))
        self.assert_reply(r, echo_pb2.EchoReply(text="first").SerializeToString())

    def test_undecodable_second_frame_fails_without_calling_the_handler(self):
        before = int(self.stats()["started"])
        r = self.client.call(ECHO, grpc_frame(echo(text="first")) + grpc_frame(b"\x07"))
        self.assert_trailers_only(r, status_headers(
            13, "failed%20to%20decode%20Protobuf%20message:%20invalid%20wire%20type%20value:%207"))
        self.assertEqual(int(self.stats()["started"]), before)

    def test_undecodable_request_names_record_and_field(self):
        r = self.client.call(ECHO, grpc_frame(b"\x0a\x01\xff"))  # text that is not UTF-8
        self.assert_trailers_only(r, status_headers(
            13, "failed%20to%20decode%20Protobuf%20message:%20EchoRequest.text:%20invalid%20string%20value:"
                "%20data%20is%20not%20UTF-8%20encoded"))

    def test_handler_waits_for_the_end_of_the_request(self):
        before = int(self.stats()["started"])
        sid = self.client.start(ECHO)
        self.client.send(sid, grpc_frame(echo(text="late")))
        self.client.ping()
        self.assertIsNone(self.client.responses[sid].headers)
        self.assertEqual(int(self.stats()["started"]), before)
        self.client.send_trailers(sid, [("x-client-trailer", "1")])
        self.assert_reply(self.client.wait(sid), echo_pb2.EchoReply(text="late").SerializeToString())

    # Statuses of handlers

    def test_handler_status_is_percent_encoded(self):
        cases = [
            (3, "DXL ID must be 0..253", "DXL%20ID%20must%20be%200..253"),
            (14, "у", "%D1%83"),
            (5, "a\"#%<>?`{}\n", "a%22%23%25%3C%3E%3F%60%7B%7D%0A"),
        ]
        for code, message, encoded in cases:
            with self.subTest(message=message):
                r = self.client.call(ECHO, grpc_frame(echo(status_code=code, status_message=message)))
                self.assert_trailers_only(r, status_headers(code, encoded))

    def test_handler_status_with_empty_message_has_no_grpc_message(self):
        r = self.client.call(ECHO, grpc_frame(echo(status_code=9)))
        self.assert_trailers_only(r, status_headers(9))

    # Statuses too long for one header block: shortened to their beginning, never left unanswered

    def assert_shortened_status(self, r, code, unit, limit, prefix=""):
        """A trailers-only answer whose grpc-message is `prefix` and whole repeats of `unit`, and
        whose header list (names, values and 32 bytes a field) stays within `limit`."""
        self.assertTrue(r.ended_with_headers)
        self.assertEqual(r.header("grpc-status"), str(code))
        message = r.header("grpc-message")
        self.assertIsNotNone(message)
        self.assertLessEqual(sum(len(k) + len(v) + 32 for k, v in r.headers), limit)
        self.assertGreater(len(message), limit * 3 // 4)  # shortened only as far as it must be
        self.assertTrue(message.startswith(prefix), message[:100])
        rest = message[len(prefix):]
        self.assertEqual(rest, unit * (len(rest) // len(unit)))

    def test_status_too_long_for_one_header_block_is_shortened(self):
        for message, unit in [("x" * 65536, "x"), ("у" * 40000, "%D1%83"), ("\"" * 30000, "%22")]:
            with self.subTest(unit=unit):
                r = self.client.call(ECHO, grpc_frame(echo(status_code=5, status_message=message)))
                self.assert_shortened_status(r, 5, unit, 65536)

    def test_status_fits_the_header_list_limit_the_client_announces(self):
        with _Closing(H2Client(self.port, max_header_list_size=4096)) as client:
            r = client.call(ECHO, grpc_frame(echo(status_code=9, status_message="у" * 4000)))
            self.assert_shortened_status(r, 9, "%D1%83", 4096)

    def test_unsupported_encoding_too_long_for_one_header_block_is_answered(self):
        r = self.client.call(ECHO, grpc_frame(echo(text="z")), extra_headers=[("grpc-encoding", "g" * 70000)])
        self.assertEqual(r.header("grpc-accept-encoding"), "identity")
        self.assert_shortened_status(r, 12, "g", 65536, prefix="Content%20is%20compressed%20with%20%60")

    # Memory a connection may hold

    def test_concurrent_stream_limit_is_announced(self):
        self.client.ping()  # the server's SETTINGS have arrived by its PING acknowledgement
        self.assertEqual(self.client.conn.remote_settings.max_concurrent_streams, 100)

    def test_announced_lengths_take_no_room_before_their_bytes_arrive(self):
        def vm_size_kib():
            with open(f"/proc/{self.proc.pid}/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
        before = vm_size_kib()
        # 90 streams whose prefix announces a 4 MiB message that never comes: 360 MiB if held.
        sids = [self.client.start(ECHO) for _ in range(90)]
        for sid in sids:
            self.client.send(sid, b"\x00\x00\x40\x00\x00")
        self.client.ping()
        grown = vm_size_kib() - before
        for sid in sids:
            self.client.reset(sid)
        self.assertLess(grown, 64 * 1024, f"{grown} KiB")

    def test_requests_past_the_pending_bytes_bound_are_refused_not_buffered(self):
        # Unfinished requests of 1 MiB each: the connection holds at most 16 MiB of them, and a
        # stream that would go past that is refused (REFUSED_STREAM, 7) instead of buffered.
        part = b"\x00\x00\x40\x00\x00" + b"p" * (1024 * 1024 - 5)  # a 4 MiB message, a quarter of it
        sids = []
        for _ in range(24):
            sid = self.client.start(ECHO)
            self.client.send(sid, part)
            sids.append(sid)
        self.client.ping()
        taken = [sid for sid in sids if self.client.responses[sid].reset is None]
        refused = [sid for sid in sids if self.client.responses[sid].reset is not None]
        self.assertTrue(refused)
        self.assertEqual({self.client.responses[sid].reset for sid in refused}, {7})
        self.assertLessEqual(len(taken), 16)
        self.assertGreaterEqual(len(taken), 12)
        self.assertEqual(taken, sids[:len(taken)])  # refused only once the bound was reached
        # Abandoning the held requests frees their room on the same connection.
        for sid in taken:
            self.client.reset(sid)
        for _ in range(4):
            self.assert_reply(self.client.call(ECHO, grpc_frame(echo(payload=part))),
                              echo_pb2.EchoReply(payload=part).SerializeToString())

    # Abandoned calls

    def test_reset_stream_cancels_the_handler(self):
        base = self.stats()
        sid = self.client.start(ECHO)
        self.client.send(sid, grpc_frame(echo(delay_ms=60000)), end_stream=True)
        self.assertEqual(self.wait_stats("started", int(base["started"]) + 1), int(base["started"]) + 1)
        self.client.reset(sid)
        self.assertEqual(self.wait_stats("cancelled", int(base["cancelled"]) + 1), int(base["cancelled"]) + 1)

    def test_closed_connection_cancels_the_handler(self):
        base = self.stats()
        sid = self.client.start(ECHO)
        self.client.send(sid, grpc_frame(echo(delay_ms=60000)), end_stream=True)
        self.assertEqual(self.wait_stats("started", int(base["started"]) + 1), int(base["started"]) + 1)
        self.client.close()
        self.assertEqual(self.wait_stats("cancelled", int(base["cancelled"]) + 1), int(base["cancelled"]) + 1)

    def test_client_timeout_ends_the_call_and_leaves_no_handler_running(self):
        base = self.stats()
        r = self.client.call(ECHO, grpc_frame(echo(delay_ms=60000)), extra_headers=[("grpc-timeout", "200m")])
        self.assert_trailers_only(r, status_headers(4, "Timeout%20expired"))
        # The answer goes out once a running handler is cancelled, or instead of the handler when
        # the request was not complete by the deadline: by now it started, or it never will.
        started = int(self.stats()["started"]) - int(base["started"])
        self.assertIn(started, (0, 1))
        self.assertEqual(self.wait_stats("cancelled", int(base["cancelled"]) + started), int(base["cancelled"]) + started)

    def test_timeouts_longer_than_nanoseconds_can_count_are_no_deadline(self):
        # 2,562,048 hours and more do not fit in 64-bit nanoseconds; the format allows 99999999H.
        for timeout in ["2562047H", "2562048H", "99999999H", "99999999M", "99999999S"]:
            with self.subTest(timeout=timeout):
                r = self.client.call(ECHO, grpc_frame(echo(text=timeout, delay_ms=20)),
                                     extra_headers=[("grpc-timeout", timeout)])
                self.assert_reply(r, echo_pb2.EchoReply(text=timeout).SerializeToString())

    def test_a_peer_that_speaks_no_http2_is_dropped_and_others_are_served(self):
        import socket
        with socket.create_connection(("::1", self.port), timeout=10) as raw:
            raw.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            received = b""
            for _ in range(100):  # until the server closes: a SETTINGS and a GOAWAY at most
                chunk = raw.recv(4096)
                if not chunk:
                    break
                received += chunk
            self.assertEqual(chunk, b"")
        r = self.client.call(ECHO, grpc_frame(echo(text="still here")))
        self.assert_reply(r, echo_pb2.EchoReply(text="still here").SerializeToString())

    def test_concurrent_streams_on_one_connection(self):
        sids = [self.client.start(ECHO) for _ in range(50)]
        for i, sid in enumerate(sids):
            self.client.send(sid, grpc_frame(echo(text=str(i), delay_ms=(50 - i) % 7)), end_stream=True)
        for i, sid in enumerate(sids):
            self.assert_reply(self.client.wait(sid), echo_pb2.EchoReply(text=str(i)).SerializeToString())


class _Closing:
    def __init__(self, client):
        self.client = client

    def __enter__(self):
        return self.client

    def __exit__(self, *exc):
        self.client.close()


class GrpcioClientTest(unittest.TestCase):
    """grpcio's client against our server."""

    @classmethod
    def setUpClass(cls):
        cls.server = TestServer(os.environ["RPC_TEST_SERVER"])
        cls.port = cls.server.port
        cls.channel = grpc.insecure_channel(f"[::1]:{cls.port}")
        cls.echo = cls.channel.unary_unary(ECHO, request_serializer=echo_pb2.EchoRequest.SerializeToString,
                                           response_deserializer=echo_pb2.EchoReply.FromString)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.server.stop()

    def test_echo(self):
        self.assertEqual(self.echo(echo_pb2.EchoRequest(text="привет"), timeout=10).text, "привет")

    def test_status_reaches_the_client(self):
        with self.assertRaises(grpc.RpcError) as ctx:
            self.echo(echo_pb2.EchoRequest(status_code=7, status_message="dxl disabled для дрона"), timeout=10)
        self.assertEqual(ctx.exception.code(), grpc.StatusCode.PERMISSION_DENIED)
        self.assertEqual(ctx.exception.details(), "dxl disabled для дрона")

    def test_status_too_long_for_one_header_block_reaches_the_client_shortened(self):
        with self.assertRaises(grpc.RpcError) as ctx:
            self.echo(echo_pb2.EchoRequest(status_code=7, status_message="дрон " * 20000), timeout=10)
        self.assertEqual(ctx.exception.code(), grpc.StatusCode.PERMISSION_DENIED)
        details = ctx.exception.details()
        self.assertGreater(len(details), 100)
        self.assertTrue(("дрон " * 20000).startswith(details), details[-20:])

    def test_unknown_method(self):
        nope = self.channel.unary_unary("/zuv.test.EchoService/Nope")
        with self.assertRaises(grpc.RpcError) as ctx:
            nope(b"", timeout=10)
        self.assertEqual(ctx.exception.code(), grpc.StatusCode.UNIMPLEMENTED)

    def test_large_messages_both_ways(self):
        reply = self.echo(echo_pb2.EchoRequest(payload=b"x" * (LIMIT - 5)), timeout=30)
        self.assertEqual(len(reply.payload), LIMIT - 5)

    def test_many_concurrent_calls(self):
        with futures.ThreadPoolExecutor(max_workers=16) as pool:
            results = list(pool.map(lambda i: self.echo(echo_pb2.EchoRequest(text=str(i)), timeout=10).text,
                                    range(200)))
        self.assertEqual(results, [str(i) for i in range(200)])

    def test_client_deadline_cancels_the_handler(self):
        with self.assertRaises(grpc.RpcError) as ctx:
            self.echo(echo_pb2.EchoRequest(delay_ms=60000), timeout=0.2)
        self.assertEqual(ctx.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)


if __name__ == "__main__":
    unittest.main()
