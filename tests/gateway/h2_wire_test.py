"""The gateway over HTTP/2, frame by frame (Debian's python3-h2): what happens to the rest of a
request answered from its head, and the reply bytes a connection may hold behind a closed window."""

import math
import os
import unittest

from h2_peer import H2Client, TestServer

MiB = 1024 * 1024
DRAIN_LIMIT = 4 * MiB  # bytes dropped per stream after an early answer
HELD_LIMIT = 16 * MiB  # reply bytes one connection may hold waiting for window
NO_ERROR = 0
REFUSED_STREAM = 7
IMAGE_SIZE = 1000000  # the encoded image message the vision stand-in answers
UNSUPPORTED = b"Expected request with `Content-Type: application/json`"
TOO_LARGE = b"Failed to buffer the request body: length limit exceeded"
BLOBS = b'{"blobs":[{"contour":[{"x":4,"y":5}],"id":1,"pos_x":5,"pos_y":6,"size":3.0}]}'
LAND = "/zuv-api/gateway/nav/cmd/land"


def get(client, path):
    return client.start(path, method="GET", content_type=None, end_stream=True)


class GatewayH2Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = TestServer(os.environ["GATEWAY_TEST_SERVER"], str(IMAGE_SIZE))
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        if not cls.server.stop():
            raise AssertionError("the test server did not end cleanly")

    def client(self, **kw):
        c = H2Client(self.port, **kw)
        self.addCleanup(c.close)
        return c

    def assert_connection_serves(self, c):
        r = c.wait(get(c, "/zuv-api/gateway/vis/blobs"))
        self.assertEqual(r.header(":status"), "200")
        self.assertEqual(r.data, BLOBS)

    def test_the_rest_of_an_early_answered_body_is_read_and_dropped(self):
        # (name, path, content type, authority, status, body, announced length)
        cases = [
            ("foreign host", LAND, "application/json", "attacker.example", "421", b"", None),
            ("foreign host, length", LAND, "application/json", "attacker.example", "421", b"", 3 * MiB),
            ("not json", LAND, "text/plain", "localhost", "415", UNSUPPORTED, None),
            ("not json, length", LAND, "text/plain", "localhost", "415", UNSUPPORTED, 3 * MiB),
            ("too large, length", LAND, "application/json", "localhost", "413", TOO_LARGE, 3 * MiB),
            ("too large", LAND, "application/json", "localhost", "413", TOO_LARGE, None),
            ("wrong method", "/zuv-api/gateway/vis/image", "application/json", "localhost", "405", b"", None),
            ("wrong method, length", "/zuv-api/gateway/vis/image", "application/json", "localhost", "405", b"", 3 * MiB),
            ("no route", "/zuv-api/gateway/vis/none", "application/json", "localhost", "404", b"", None),
        ]
        for name, path, content_type, authority, status, body, length in cases:
            with self.subTest(name):
                c = self.client()
                extra = [] if length is None else [("content-length", str(length))]
                sid = c.start(path, extra, content_type=content_type, authority=authority)
                r = c.responses[sid]
                c.send(sid, b" " * (2 * MiB + 1), past_answer=True)
                c.wait_until(lambda: r.headers is not None and len(r.data) == len(body))
                c.ping()  # everything the gateway sends for it so far has come
                self.assertEqual(r.header(":status"), status)
                self.assertEqual(r.data, body)
                # Without a length the client may end at any point: the answer ends after it.
                self.assertEqual(r.ended, length is not None)
                c.send(sid, b" " * (3 * MiB - (2 * MiB + 1)), end_stream=True, past_answer=True)
                c.wait(sid)
                c.ping()
                self.assertTrue(r.ended)
                self.assertIsNone(r.reset)
                self.assert_connection_serves(c)

    def test_the_drop_ends_past_its_bounds(self):
        # (name, extra headers, content type, answer body): up to the bound the drop goes on (the
        # answer's end held back while the length is open), one byte more ends the answer and
        # stops the rest without error.
        streams = [("one stream, no length", [], "text/plain", UNSUPPORTED),
                   ("one stream, a length", [("content-length", str(100 * MiB))], "application/json", TOO_LARGE)]
        for name, extra, content_type, body in streams:
            with self.subTest(name):
                c = self.client()
                sid = c.start(LAND, extra, content_type=content_type)
                c.send(sid, b" " * DRAIN_LIMIT, past_answer=True)
                c.ping()
                r = c.responses[sid]
                self.assertIsNone(r.reset)
                self.assertEqual(r.ended, bool(extra))
                c.send(sid, b" ", past_answer=True)
                c.wait_until(lambda: r.reset is not None)
                self.assertTrue(r.ended)  # a complete answer, then the stop
                self.assertEqual(r.reset, NO_ERROR)
                self.assertEqual(r.data, body)
                self.assert_connection_serves(c)
        with self.subTest("the connection's bodies"):
            c = self.client()
            sids = [c.start(LAND, content_type="text/plain") for _ in range(5)]
            chunk = MiB // 2
            for _ in range(7):  # 3.5 MiB each, 17.5 MiB in all
                for sid in sids:
                    c.send(sid, b" " * chunk, past_answer=True)
            c.ping()
            stopped = [sid for sid in sids if c.responses[sid].reset is not None]
            self.assertEqual(len(stopped), 1)
            self.assertEqual(c.responses[stopped[0]].reset, NO_ERROR)
            for sid in sids:
                if sid not in stopped:
                    c.end(sid)
                    r = c.wait(sid)
                    self.assertIsNone(r.reset)
                    self.assertEqual(r.data, UNSUPPORTED)
        with self.subTest("a client that stalls"):
            c = self.client()
            sid = c.start("/zuv-api/gateway/vis/image", content_type="application/json")
            c.send(sid, b" " * 1000, past_answer=True)
            r = c.responses[sid]
            c.wait_until(lambda: r.reset is not None, limit=60)
            self.assertTrue(r.ended)
            self.assertEqual(r.reset, NO_ERROR)
            self.assertEqual(r.header(":status"), "405")
            self.assert_connection_serves(c)

    def test_replies_held_behind_a_closed_window_are_bounded(self):
        reader = self.client()
        size = len(reader.wait(get(reader, "/zuv-api/gateway/vis/image")).data)
        self.assertGreater(size, 2 * IMAGE_SIZE)

        # Every reply waits for window; streams opened while the waiting replies pass the bound
        # are refused, and served again once the client reads.
        c = self.client(initial_window=0)
        held = []
        while True:
            sid = get(c, "/zuv-api/gateway/vis/image")
            r = c.responses[sid]
            c.wait_until(lambda: r.headers is not None or r.reset is not None)
            if r.reset is not None:
                self.assertEqual(r.reset, REFUSED_STREAM)
                break
            self.assertEqual(r.header(":status"), "200")
            held.append(sid)
            self.assertLessEqual(len(held), math.ceil(HELD_LIMIT / size))
        self.assertEqual(len(held), math.ceil(HELD_LIMIT / size))
        c.open_windows()
        for sid in held:
            self.assertEqual(len(c.wait(sid).data), size)
        self.assertEqual(len(c.wait(get(c, "/zuv-api/gateway/vis/image")).data), size)

        # A client that reads meets no bound, however many large replies it asks for at once.
        with reader.one_write():
            sids = [get(reader, "/zuv-api/gateway/vis/image") for _ in range(12)]
        for sid in sids:
            r = reader.wait(sid)
            self.assertIsNone(r.reset)
            self.assertEqual(len(r.data), size)


if __name__ == "__main__":
    unittest.main()
