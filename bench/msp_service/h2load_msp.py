"""GetAttitude over gRPC against the whole MSP service (server, daemon and the simulated flight
controller on loopback TCP), driven by h2load with 1 and 64 concurrent streams, beside the gRPC
layer's own echo server when its binary is given. Prints calls per second and p50/p99 latency.

Usage: h2load_msp.py MSP_SERVER [ECHO_SERVER] [CALLS]
Loopback only: run it in a namespace with nothing but loopback."""

import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "rpc"))
import h2load_echo  # noqa: E402  (the echo benchmark's h2load driver and server start-up)

ATTITUDE = "/zuv.msp.MspService/GetAttitude"
EMPTY_MESSAGE = struct.pack(">BI", 0, 0)


def answers(port, path, request):
    """One call through grpcio: h2load counts HTTP answers, so make sure they are gRPC successes."""
    import grpc
    with grpc.insecure_channel(f"[::1]:{port}") as channel:
        channel.unary_unary(path, request_serializer=bytes, response_deserializer=bytes)(request, timeout=10)


def measure(name, argv, path, body_path, calls):
    proc, port = h2load_echo.start(argv)
    try:
        with open(body_path, "rb") as f:
            answers(port, path, f.read()[5:])
        for streams in (1, 64):
            n = calls if streams > 1 else calls // 5
            h2load_echo.PATH = path
            rps, p50, p99, ok = h2load_echo.run_h2load(port, streams, n, body_path)
            print(f"{name:40} {streams:>7} {rps:>10.0f} {p50:>8.3f} {p99:>8.3f}   {ok}")
    finally:
        h2load_echo.stop(proc)


def measure_paced(name, argv, body_path, rate, seconds, streams=16):
    """Calls at a steady `rate` per second with room for `streams` in flight, so they land at any
    moment of the link's other traffic (as independent callers' would), not right after an answer."""
    proc, port = h2load_echo.start(argv)
    try:
        h2load_echo.PATH = ATTITUDE
        rps, p50, p99, ok = h2load_echo.run_h2load(port, streams, rate * seconds, body_path, ("--rps", str(rate)))
        print(f"{name:40} {streams:>7} {rps:>10.0f} {p50:>8.3f} {p99:>8.3f}   {ok}")
    finally:
        h2load_echo.stop(proc)


def main():
    msp_server = sys.argv[1]
    echo_server = sys.argv[2] if len(sys.argv) > 2 and not sys.argv[2].isdigit() else None
    calls = int(sys.argv[-1]) if sys.argv[-1].isdigit() else 20000
    files = []
    try:
        for body in (EMPTY_MESSAGE, h2load_echo.BODY):
            with tempfile.NamedTemporaryFile("wb", suffix=".bin", delete=False) as f:
                f.write(body)
                files.append(f.name)
        print(f"{'server':40} {'streams':>7} {'calls/s':>10} {'p50 ms':>8} {'p99 ms':>8}")
        measure("MSP service, GetAttitude", [msp_server], ATTITUDE, files[0], calls)
        # Stock firmware answers the position code with '!' while telemetry reads it every 250 ms:
        # such answers must not hold the link, so GetAttitude's latency stays that of a quiet link.
        measure_paced("  ... 200 calls/s", [msp_server], files[0], 200, 5)
        measure_paced("  ... 200 calls/s, position '!' /250 ms", [msp_server, "--position-errors"], files[0], 200, 5)
        if echo_server:
            measure("gRPC layer echo (same server code)", [echo_server], "/zuv.test.EchoService/Echo", files[1], calls)
    finally:
        for name in files:
            os.unlink(name)


if __name__ == "__main__":
    main()
