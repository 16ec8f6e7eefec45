"""A raw HTTP/2 client for probing the gRPC server and the REST gateway frame by frame (Debian's
python3-h2)."""

import contextlib
import socket
import struct
import subprocess
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

# Each wait's bound: megabytes through sanitized servers on a machine that runs other suites too.
TIMEOUT = 60.0


def grpc_frame(payload: bytes, flag: int = 0) -> bytes:
    return struct.pack(">BI", flag, len(payload)) + payload


class TestServer:
    """A test server program that prints "PORT <n>" once it listens and runs until its standard
    input closes."""

    def __init__(self, *argv):
        self.proc = subprocess.Popen(list(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "PORT", line
        self.port = int(line[1])

    def stop(self) -> bool:
        """Closes its input and waits for it: True when it ended cleanly."""
        self.proc.stdin.close()
        return self.proc.wait(timeout=60) == 0


class Response:
    def __init__(self):
        self.headers = None  # list of (name, value) in order, as str
        self.trailers = None
        self.received = bytearray()  # grows in place: replies of megabytes come in small frames
        self.ended = False
        self.reset = None  # error code of a RST_STREAM from the server
        self.ended_with_headers = False  # END_STREAM came on the response headers

    @property
    def data(self) -> bytes:
        return bytes(self.received)

    def header(self, name):
        for k, v in (self.headers or []) + (self.trailers or []):
            if k == name:
                return v
        return None


def _text(pairs):
    return [(k.decode() if isinstance(k, bytes) else k, v.decode() if isinstance(v, bytes) else v) for k, v in pairs]


class H2Client:
    def __init__(self, port: int, max_header_list_size=None, initial_window=8 * 1024 * 1024,
                 connection_window=8 * 1024 * 1024 + 65535, acknowledge=True):
        """initial_window: each stream's window for the server's answers (0: nothing is read
        until open_windows); connection_window: the connection's; acknowledge: whether received
        DATA is handed back as window at once (False: the client reads nothing more)."""
        self.sock = socket.create_connection(("::1", port), timeout=TIMEOUT)
        config = h2.config.H2Configuration(client_side=True, header_encoding=None)
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        settings = {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: initial_window}
        if max_header_list_size is not None:
            settings[h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE] = max_header_list_size
        self.conn.update_settings(settings)
        if connection_window > 65535:
            self.conn.increment_flow_control_window(connection_window - 65535)
        self.acknowledge = acknowledge
        self.responses = {}
        self.pings = set()
        self.closed = False
        self.holding = False
        self.flush()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    @contextlib.contextmanager
    def one_write(self):
        """What is sent inside the block leaves in one write at its end."""
        self.holding = True
        try:
            yield
        finally:
            self.holding = False
            self.flush()

    def flush(self):
        if self.holding:
            return
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def start(self, path, extra_headers=(), method="POST", content_type="application/grpc", end_stream=False,
              authority="localhost"):
        sid = self.conn.get_next_available_stream_id()
        headers = [(":method", method), (":scheme", "http"), (":path", path), (":authority", authority)]
        if content_type is not None:
            headers.append(("content-type", content_type))
        headers.append(("te", "trailers"))
        headers.extend(extra_headers)
        self.conn.send_headers(sid, headers, end_stream=end_stream)
        self.responses[sid] = Response()
        self.flush()
        return sid

    def open_windows(self, size=8 * 1024 * 1024):
        """Gives every stream `size` bytes of window for the server's answers."""
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: size})
        self.flush()

    def send(self, sid, data: bytes, end_stream=False, past_answer=False):
        """Sends data within the flow-control windows, reading the peer while it must wait. Stops
        at a reset, and at the end of the answer unless past_answer."""
        view = memoryview(data)
        while True:
            resp = self.responses[sid]
            if (resp.ended and not past_answer) or resp.reset is not None:
                return
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if len(view) == 0 or window > 0:
                n = min(window, len(view))
                last = n == len(view)
                self.conn.send_data(sid, bytes(view[:n]), end_stream=end_stream and last)
                self.flush()
                view = view[n:]
                if last:
                    return
            else:
                self.pump()

    def end(self, sid):
        self.conn.end_stream(sid)
        self.flush()

    def send_trailers(self, sid, trailers):
        self.conn.send_headers(sid, trailers, end_stream=True)
        self.flush()

    def reset(self, sid):
        self.conn.reset_stream(sid, error_code=8)  # CANCEL
        self.flush()

    def ping(self):
        """Round trip: once it returns, the server has processed everything sent before."""
        payload = struct.pack(">Q", int(time.monotonic_ns()))
        self.conn.ping(payload)
        self.flush()
        self.pings.add(payload)
        deadline = time.monotonic() + TIMEOUT
        while payload in self.pings:
            if time.monotonic() > deadline:
                raise TimeoutError("no PING acknowledgement")
            self.pump()

    def pump(self):
        data = self.sock.recv(65536)
        if not data:
            self.closed = True
            raise ConnectionError("server closed the connection")
        for event in self.conn.receive_data(data):
            self._on_event(event)
        self.flush()

    def _on_event(self, event):
        if isinstance(event, h2.events.ResponseReceived):
            r = self.responses[event.stream_id]
            r.headers = _text(event.headers)
            if event.stream_ended is not None:
                r.ended_with_headers = True
        elif isinstance(event, h2.events.TrailersReceived):
            self.responses[event.stream_id].trailers = _text(event.headers)
        elif isinstance(event, h2.events.DataReceived):
            self.responses[event.stream_id].received += event.data
            if self.acknowledge:
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            self.responses[event.stream_id].ended = True
        elif isinstance(event, h2.events.StreamReset):
            r = self.responses.get(event.stream_id)
            if r is not None:
                r.reset = event.error_code
        elif isinstance(event, h2.events.PingAckReceived):
            self.pings.discard(event.ping_data)

    def wait(self, sid) -> Response:
        r = self.responses[sid]
        self.wait_until(lambda: r.ended or r.reset is not None)
        return r

    def wait_until(self, done, limit=TIMEOUT):
        """Reads the peer until done() holds, at most `limit` seconds."""
        deadline = time.monotonic() + limit
        while not done():
            if time.monotonic() > deadline:
                raise TimeoutError("not within the time limit")
            self.pump()

    def call(self, path, body: bytes, extra_headers=(), **kw) -> Response:
        sid = self.start(path, extra_headers, **kw)
        self.send(sid, body, end_stream=True)
        return self.wait(sid)
