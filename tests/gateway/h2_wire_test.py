"""The gateway over HTTP/2, frame by frame (Debian's python3-h2): what happens to the rest of a
request answered from its head, and the reply bytes a connection holds for a client that does not
read, while one that reads is never refused and a small request never waits behind them."""

import json
import math
import os
import unittest

from h2_peer import H2Client, TestServer

KiB = 1024
MiB = 1024 * 1024
DRAIN_LIMIT = 4 * MiB  # bytes dropped per stream after an early answer
HELD_LIMIT = 16 * MiB  # reply bytes one connection holds before its next handler waits
NO_ERROR = 0
IMAGE_SIZE = 1000000  # the encoded image message the vision stand-in answers
UNSUPPORTED = b"Expected request with `Content-Type: application/json`"
TOO_LARGE = b"Failed to buffer the request body: length limit exceeded"
BLOBS = b'{"blobs":[{"contour":[{"x":4,"y":5}],"id":1,"pos_x":5,"pos_y":6,"size":3.0}]}'
LAND = "/zuv-api/gateway/nav/cmd/land"
IMAGE = "/zuv-api/gateway/vis/image"
# A route whose longest reply is small; its backend is not there, so it answers 500 at once.
ATTITUDE = "/zuv-api/gateway/msp/attitude"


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

    def image(self):
        """The image reply, checked byte for byte: the stand-in's image is one byte value, 90."""
        reader = self.client()
        reply = reader.wait(get(reader, IMAGE)).data
        count = len(json.loads(reply)["data"])
        self.assertGreater(count, IMAGE_SIZE - 10)
        image = b'{"data":[' + b",".join([b"90"] * count) + b'],"height":1,"width":1}'
        self.assertTrue(reply == image, f"{len(reply)} bytes unlike the {len(image)} of the image's JSON")
        return image

    def assert_image(self, r, image):
        self.assertIsNone(r.reset)
        self.assertEqual(r.header(":status"), "200")
        self.assertTrue(r.received == image, f"{len(r.received)} bytes unlike the image's {len(image)}")

    def test_a_client_that_reads_is_never_refused(self):
        # Eight large replies kept in flight through python-h2's small windows, a new request as
        # each one ends: more reply bytes at once than a connection holds for a client that does
        # not read, so requests wait for the replies ahead of them to be read; none is refused.
        image = self.image()
        c = self.client(initial_window=64 * KiB, connection_window=64 * KiB)
        in_flight, done = [], []

        def ended(sid):
            return c.responses[sid].ended or c.responses[sid].reset is not None

        while len(done) < 40:
            while len(in_flight) < 8 and len(in_flight) + len(done) < 40:
                in_flight.append(get(c, IMAGE))
            c.wait_until(lambda: any(ended(sid) for sid in in_flight))
            done += [sid for sid in in_flight if ended(sid)]
            in_flight = [sid for sid in in_flight if not ended(sid)]
        for sid in done:
            self.assert_image(c.responses[sid], image)

    def test_replies_held_for_a_client_that_does_not_read_are_bounded(self):
        # A client that reads nothing opens 100 streams at once. Handlers start only while the
        # connection holds less than its bound, each counted from its start, so exactly as many
        # replies are made as it takes to reach the bound (a reply counts whole while any byte of
        # it is unsent); the other streams wait, open, and are served once the client reads, or
        # leave with the connection.
        image = self.image()
        held = math.ceil(HELD_LIMIT / len(image))
        for window, then_reads in ((0, True), (1, False)):
            with self.subTest(window=window):
                c = self.client(initial_window=window, acknowledge=False)
                with c.one_write():
                    sids = [get(c, IMAGE) for _ in range(100)]

                def answered():
                    return [sid for sid in sids if c.responses[sid].headers is not None]

                c.wait_until(lambda: len(answered()) >= held)
                c.ping()
                # Other clients are served meanwhile.
                other = self.client()
                self.assert_image(other.wait(get(other, IMAGE)), image)
                c.ping()
                self.assertEqual(len(answered()), held)
                self.assertEqual(sum(len(c.responses[sid].received) for sid in sids), window * held)
                self.assertTrue(all(c.responses[sid].reset is None for sid in sids))
                if not then_reads:
                    c.close()
                    self.assert_image(other.wait(get(other, IMAGE)), image)
                    continue

                # Streams the client resets while they wait leave the line.
                for sid in sids[held::2]:
                    c.reset(sid)
                c.acknowledge = True
                c.open_windows()
                for sid in sids[:held] + sids[held + 1::2]:
                    self.assert_image(c.wait(sid), image)

    def test_a_small_request_never_waits_behind_held_replies(self):
        # The connection holds all the image replies it may for a client that reads nothing, and
        # more image requests wait behind them; small requests sent after those are answered at
        # once, and let no image request by. Once the client reads, every image comes.
        image = self.image()
        held = math.ceil(HELD_LIMIT / len(image))
        c = self.client(initial_window=0, acknowledge=False)
        with c.one_write():
            images = [get(c, IMAGE) for _ in range(held + 4)]

        def answered():
            return [sid for sid in images if c.responses[sid].headers is not None]

        c.wait_until(lambda: len(answered()) >= held)
        for _ in range(3):
            with c.one_write():
                smalls = [get(c, ATTITUDE) for _ in range(20)]
            for sid in smalls:
                r = c.wait(sid)
                self.assertIsNone(r.reset)
                self.assertEqual(r.header(":status"), "500")
        c.ping()
        self.assertEqual(len(answered()), held)
        c.acknowledge = True
        c.open_windows()
        for sid in images:
            self.assert_image(c.wait(sid), image)


if __name__ == "__main__":
    unittest.main()
