"""The REST gateway under load beside direct gRPC calls of the same backends, in the same run:
GET /zuv-api/gateway/msp/attitude against GetAttitude of the MSP service (1 and 64 clients), and
POST /zuv-api/gateway/dxl/read_button against ReadButton of the DXL service (1 and 16 clients;
the emulated module answers without delay), and GET /zuv-api/gateway/vis/camera_parameters against
GetCameraParameters of the vision manager's stand-in, a process of its own as the real manager
is, which answers at once (1 and 64 clients; the gateway also under wrk over HTTP/1.1). Each client is one connection with one request at a
time (h2load -c N -m 1); the gateway is loaded over HTTP/2 with prior knowledge and over
HTTP/1.1. Prints calls per second and p50/p99 latency, and the gateway's share of the direct rate.

Usage: h2load_gateway.py SERVER STANDIN [CALLS]
Loopback only: run it in a namespace with nothing but loopback."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import urllib.request

EMPTY_MESSAGE = struct.pack(">BI", 0, 0)
BUTTON_REQUEST = b"\x08\x01"  # DxlDeviceRequest{id: 1}
BUTTON_MESSAGE = struct.pack(">BI", 0, len(BUTTON_REQUEST)) + BUTTON_REQUEST


def start_standin(standin):
    proc = subprocess.Popen([standin, "vision", "--listen", "[::1]:0", "--quiet"], stdout=subprocess.PIPE, text=True)
    words = proc.stdout.readline().split()
    if len(words) != 2 or words[0] != "listening":
        raise SystemExit("stand-in did not start")
    return proc, int(words[1].rsplit(":", 1)[1])


def start(server, vision_port):
    proc = subprocess.Popen([server, str(vision_port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ports = {}
    for _ in range(3):
        words = proc.stdout.readline().split()
        if len(words) != 2:
            raise SystemExit("server did not start")
        ports[words[0]] = int(words[1])
    return proc, ports


def check_gateway(port, path, body):
    """One request before the load: h2load counts HTTP answers, so make sure they are right."""
    data = None if body is None else body
    req = urllib.request.Request(f"http://[::1]:{port}{path}", data=data,
                                 headers={"content-type": "application/json"} if body is not None else {})
    with urllib.request.urlopen(req, timeout=10) as r:
        reply = json.loads(r.read())
        if r.status != 200:
            raise SystemExit(f"{path}: {r.status}")
        return reply


def wrk(url, clients, seconds=5):
    """wrk over HTTP/1.1 keep-alive: calls/s and p50/p99 from its latency distribution."""
    out = subprocess.run(["wrk", "-t", "1", "-c", str(clients), "-d", f"{seconds}s", "--latency", "-H", "Host: localhost", url],
                         capture_output=True, text=True, timeout=120, check=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise SystemExit(f"{url}: wrk saw failures\n{out}")
    rps = p50 = p99 = None

    def ms(text):
        if text.endswith("us"):
            return float(text[:-2]) / 1000.0
        if text.endswith("ms"):
            return float(text[:-2])
        if text.endswith("s"):
            return float(text[:-1]) * 1000.0
        return float(text)

    for line in out.splitlines():
        words = line.split()
        if line.startswith("Requests/sec:"):
            rps = float(words[1])
        elif len(words) == 2 and words[0] == "50%":
            p50 = ms(words[1])
        elif len(words) == 2 and words[0] == "99%":
            p99 = ms(words[1])
    return rps, p50, p99


def h2load(url, clients, calls, body_path, headers, h1=False):
    argv = ["h2load", "-n", str(calls), "-c", str(clients), "-t", "1", "-m", "1"]
    if h1:
        argv.append("--h1")
    if body_path:
        argv += ["-d", body_path]
    for h in headers:
        argv += ["-H", h]
    # h2load names an IPv6 host without its brackets, which the gateway refuses as another host.
    argv += ["-H", ":authority: localhost"]
    with tempfile.NamedTemporaryFile("r", suffix=".log") as log:
        out = subprocess.run(argv + ["--log-file", log.name, url], capture_output=True, text=True, timeout=900,
                             check=True).stdout
        lines = [line.split() for line in log if line.strip()]
    statuses = {int(w[1]) for w in lines}
    durations = sorted(int(w[2]) for w in lines)
    rps = None
    for line in out.splitlines():
        if line.startswith("finished in"):
            rps = float(line.split(",")[1].split()[0])

    def pct(p):
        return durations[min(len(durations) - 1, int(len(durations) * p))] / 1000.0

    if statuses != {200} or len(durations) != calls:
        raise SystemExit(f"{url}: answers {statuses}, {len(durations)} of {calls}")
    return rps, pct(0.5), pct(0.99)


GRPC = ["content-type: application/grpc", "te: trailers"]
JSON = ["content-type: application/json"]


def main():
    server, standin = sys.argv[1], sys.argv[2]
    calls = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    vision, vision_port = start_standin(standin)
    proc, ports = start(server, vision_port)
    ports["VISION"] = vision_port
    files = {}
    try:
        for name, body in (("empty", EMPTY_MESSAGE), ("button", BUTTON_MESSAGE), ("button_json", b'{"id":1}')):
            with tempfile.NamedTemporaryFile("wb", suffix=".bin", delete=False) as f:
                f.write(body)
                files[name] = f.name
        gw = ports["GATEWAY"]
        check_gateway(gw, "/zuv-api/gateway/msp/attitude", None)
        if check_gateway(gw, "/zuv-api/gateway/dxl/read_button", b'{"id":1}') != {"data": 1}:
            raise SystemExit("read_button did not answer the module")
        if "brightness" not in check_gateway(gw, "/zuv-api/gateway/vis/camera_parameters", None):
            raise SystemExit("camera_parameters did not answer the stand-in's parameters")
        rows = [
            ("camera_parameters", (1, 64), [
                ("direct gRPC GetCameraParameters", f"http://[::1]:{ports['VISION']}/zuv.vis.VisionManager/GetCameraParameters",
                 files["empty"], GRPC, False),
                ("gateway GET vis/camera_parameters (h2c)", f"http://[::1]:{gw}/zuv-api/gateway/vis/camera_parameters", None, [], False),
                ("gateway GET vis/camera_parameters (HTTP/1.1)", f"http://[::1]:{gw}/zuv-api/gateway/vis/camera_parameters", None, [],
                 True),
                ("gateway GET vis/camera_parameters (wrk)", f"http://[::1]:{gw}/zuv-api/gateway/vis/camera_parameters", None, [], "wrk"),
            ]),
            ("attitude", (1, 64), [
                ("direct gRPC GetAttitude", f"http://[::1]:{ports['MSP']}/zuv.msp.MspService/GetAttitude", files["empty"], GRPC, False),
                ("gateway GET msp/attitude (h2c)", f"http://[::1]:{gw}/zuv-api/gateway/msp/attitude", None, [], False),
                ("gateway GET msp/attitude (HTTP/1.1)", f"http://[::1]:{gw}/zuv-api/gateway/msp/attitude", None, [], True),
            ]),
            ("read_button", (1, 16), [
                ("direct gRPC ReadButton", f"http://[::1]:{ports['DXL']}/zuv.dxl.DxlService/ReadButton", files["button"], GRPC, False),
                ("gateway POST dxl/read_button (h2c)", f"http://[::1]:{gw}/zuv-api/gateway/dxl/read_button", files["button_json"], JSON, False),
                ("gateway POST dxl/read_button (HTTP/1.1)", f"http://[::1]:{gw}/zuv-api/gateway/dxl/read_button", files["button_json"], JSON, True),
            ]),
        ]
        print(f"{'load':42} {'clients':>7} {'calls/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'share':>6}")
        for group, client_counts, variants in rows:
            for clients in client_counts:
                # Reads of the bus take one transaction each, a few ms: fewer calls keep the run short.
                n = calls if group != "read_button" else max(200, calls // 20)
                n = n if clients > 1 else n // 4
                direct = None
                for name, url, body, headers, h1 in variants:
                    if h1 == "wrk":
                        rps, p50, p99 = wrk(url, clients)
                    else:
                        rps, p50, p99 = h2load(url, clients, n, body, headers, h1)
                    direct = direct or rps
                    print(f"{name:42} {clients:>7} {rps:>10.0f} {p50:>8.3f} {p99:>8.3f} {rps / direct:>6.2f}")
    finally:
        for name in files.values():
            os.unlink(name)
        proc.stdin.close()
        proc.wait(timeout=30)
        vision.terminate()
        vision.wait(timeout=30)


if __name__ == "__main__":
    main()
