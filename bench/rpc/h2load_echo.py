"""Unary echo calls driven by h2load against our gRPC server and against grpcio's server, with
the same request bytes, 1 and 64 concurrent streams on one connection. Prints calls per second
and latency percentiles for each.

Usage: h2load_echo.py OUR_SERVER_BINARY [CALLS]
Runs under Debian's /usr/bin/python3 (grpcio), with the test build's echo_pb2 on PYTHONPATH.
Loopback only."""

import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GRPCIO_PEER = os.path.join(HERE, "..", "..", "tests", "rpc", "grpcio_peer.py")
PATH = "/zuv.test.EchoService/Echo"
# EchoRequest{text: "hello"}, framed: the same bytes for both servers.
MESSAGE = b"\x0a\x05hello"
BODY = struct.pack(">BI", 0, len(MESSAGE)) + MESSAGE


def start(argv):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    if not line or line[0] != "PORT":
        raise SystemExit(f"server did not start: {argv}")
    return proc, int(line[1])


def stop(proc):
    proc.stdin.close()
    proc.wait(timeout=30)


def run_h2load(port, streams, calls, body_path, extra=()):
    with tempfile.NamedTemporaryFile("r", suffix=".log") as log:
        out = subprocess.run(
            ["h2load", "-n", str(calls), "-c", "1", "-t", "1", "-m", str(streams), "-d", body_path, *extra,
             "-H", "content-type: application/grpc", "-H", "te: trailers", "--log-file", log.name,
             f"http://[::1]:{port}{PATH}"],
            capture_output=True, text=True, timeout=600, check=True).stdout
        durations = sorted(int(line.split()[2]) for line in log if line.strip())
    rps = None
    ok = None
    for line in out.splitlines():
        if line.startswith("finished in"):
            rps = float(line.split(",")[1].split()[0])
        if line.startswith("requests:"):
            ok = line
    def pct(p):
        return durations[min(len(durations) - 1, int(len(durations) * p))] / 1000.0
    return rps, pct(0.5), pct(0.99), ok


def main():
    our_binary = sys.argv[1]
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
    with tempfile.NamedTemporaryFile("wb", suffix=".bin", delete=False) as f:
        f.write(BODY)
        body_path = f.name
    servers = [
        ("ours (nghttp2 + Asio, 2 workers)", [our_binary]),
        ("grpcio (2 handler threads)", ["/usr/bin/python3", GRPCIO_PEER]),
    ]
    print(f"{'server':36} {'streams':>7} {'calls/s':>10} {'p50 ms':>8} {'p99 ms':>8}")
    try:
        for name, argv in servers:
            proc, port = start(argv)
            try:
                for streams in (1, 64):
                    n = calls if streams > 1 else calls // 5
                    rps, p50, p99, ok = run_h2load(port, streams, n, body_path)
                    print(f"{name:36} {streams:>7} {rps:>10.0f} {p50:>8.3f} {p99:>8.3f}   {ok}")
            finally:
                stop(proc)
    finally:
        os.unlink(body_path)


if __name__ == "__main__":
    main()
