"""HTTP/2 clients of GET /zuv-api/gateway/vis/image for bench/gateway/images.sh, on the raw client of
the wire tests (tests/rpc/h2_peer.py, Debian's python3-h2). Run by /usr/bin/python3 inside the
benchmark's namespace.

    h2_images.py read PORT IN_FLIGHT REQUESTS
        A client that reads everything at once, with 64 KiB windows (stream and connection):
        IN_FLIGHT requests at a time, a new one as each ends, REQUESTS in all. Prints
        "ok N refused N other N seconds S".
    h2_images.py small PORT RATE SECONDS
        One connection with 64 KiB windows that keeps 8 image requests in flight and sends a small
        GET (msp/attitude) every 100 ms for SECONDS, handing back the images' bytes as window at
        RATE bytes/s (0: at once) and the small replies' at once. Prints "small N median_ms M
        p90_ms P max_ms X failed F images I": how long the small GETs took from their request to
        the end of their reply, how many were not 200, how many images came whole.
    h2_images.py hold PORT PID CONNECTIONS STREAMS WINDOW
        CONNECTIONS clients that each open STREAMS requests in one burst with an initial window of
        WINDOW bytes and never hand back what they receive. Prints the resident memory of process
        PID before, once no more answers come, and after the clients have closed, how many
        requests were answered while they held, and how long another client's image took meanwhile.
    h2_images.py hold1 PORT PID CONNECTIONS REQUESTS
        CONNECTIONS HTTP/1.1 clients that each send REQUESTS requests at once and read nothing.
        Prints the resident memory of process PID before, once it has settled while they hold,
        and 4 s after they have closed.
"""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "rpc"))
from h2_peer import H2Client  # noqa: E402

PATH = "/zuv-api/gateway/vis/image"
SMALL = "/zuv-api/gateway/msp/attitude"
KiB = 1024
SETTLE = 3.0  # seconds without change that count as settled
BOUND = 120.0  # seconds any wait of this script may take


def get(c, path=PATH):
    return c.start(path, method="GET", content_type=None, end_stream=True)


def ended(c, sid):
    return c.responses[sid].ended or c.responses[sid].reset is not None


def read(port, in_flight, requests):
    c = H2Client(port, initial_window=64 * KiB, connection_window=64 * KiB)
    started = time.monotonic()
    waiting, counts, sizes = [], {"ok": 0, "refused": 0, "other": 0}, set()
    done = 0
    while done < requests:
        while len(waiting) < in_flight and len(waiting) + done < requests:
            waiting.append(get(c))
        c.wait_until(lambda: any(ended(c, sid) for sid in waiting), limit=BOUND)
        for sid in [sid for sid in waiting if ended(c, sid)]:
            r = c.responses.pop(sid)
            waiting.remove(sid)
            done += 1
            if r.reset == 7:  # REFUSED_STREAM
                counts["refused"] += 1
            elif r.reset is None and r.header(":status") == "200":
                counts["ok"] += 1
                sizes.add(len(r.received))
            else:
                counts["other"] += 1
    seconds = time.monotonic() - started
    c.close()
    if len(sizes) > 1:
        raise SystemExit(f"replies of different sizes: {sorted(sizes)}")
    print(f"ok {counts['ok']} refused {counts['refused']} other {counts['other']} seconds {seconds:.3f}")


def pump_for(c, seconds):
    """Reads what the peer sent within `seconds` (at least one look)."""
    c.sock.settimeout(max(seconds, 0.0005))
    try:
        c.pump()
    except (TimeoutError, BlockingIOError):
        pass
    finally:
        c.sock.settimeout(BOUND)


def small_beside_images(port, rate, seconds):
    c = H2Client(port, initial_window=64 * KiB, connection_window=64 * KiB, acknowledge=rate == 0)
    images, smalls, acked = [], {}, {}
    took, failed, whole = [], 0, 0
    start = time.monotonic()
    end, next_small, budget, paced = start + seconds, start, 0.0, start

    def hand_back(sid, n):
        c.conn.acknowledge_received_data(n, sid)
        acked[sid] = acked.get(sid, 0) + n

    while time.monotonic() < end or smalls:
        now = time.monotonic()
        if now > end + BOUND:
            raise SystemExit(f"{len(smalls)} small requests unanswered {BOUND} s after the end")
        if now < end:
            while len(images) < 8:
                images.append(get(c))
            if now >= next_small:
                smalls[get(c, SMALL)] = now
                next_small += 0.1
        pump_for(c, min(next_small - now, 0.005) if now < end else 0.005)
        now = time.monotonic()
        for sid in [sid for sid in smalls if ended(c, sid)]:
            r = c.responses.pop(sid)
            took.append(now - smalls.pop(sid))
            failed += r.reset is not None or r.header(":status") != "200"
            if rate and len(r.received) > acked.get(sid, 0):
                hand_back(sid, len(r.received) - acked.get(sid, 0))
            acked.pop(sid, None)
        for sid in [sid for sid in images if ended(c, sid)]:
            r = c.responses[sid]
            whole += r.reset is None and r.header(":status") == "200" and len(r.received) > 1000000
            images.remove(sid)
        if rate:
            # The images' bytes are handed back at `rate` (a bucket of at most one window), the
            # oldest stream first; the small replies' at once.
            budget = min(budget + rate * (now - paced), 64 * KiB)
            paced = now
            for sid in sorted(c.responses):
                owed = len(c.responses[sid].received) - acked.get(sid, 0)
                n = owed if sid in smalls else min(owed, int(budget))
                if n > 0:
                    hand_back(sid, n)
                    if sid not in smalls:
                        budget -= n
            c.flush()
        for sid in [sid for sid in c.responses if sid not in smalls and sid not in images
                    and (rate == 0 or acked.get(sid, 0) >= len(c.responses[sid].received))]:
            c.responses.pop(sid)
            acked.pop(sid, None)
    c.close()
    ms = sorted(t * 1000 for t in took)
    print(f"small {len(ms)} median_ms {ms[(len(ms) - 1) // 2]:.1f} p90_ms {ms[int(len(ms) * 0.9)]:.1f} "
          f"max_ms {ms[-1]:.1f} failed {failed} images {whole}")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise SystemExit("no VmRSS")


def settle(measure):
    """Waits until measure() has not changed for SETTLE seconds (at most BOUND); returns it."""
    deadline = time.monotonic() + BOUND
    last, since = measure(), time.monotonic()
    while time.monotonic() - since < SETTLE and time.monotonic() < deadline:
        time.sleep(0.2)
        now = measure()
        if now != last:
            last, since = now, time.monotonic()
    return last


def hold(port, pid, connections, streams, window):
    before = rss_kb(pid)
    clients = [H2Client(port, initial_window=window, acknowledge=False) for _ in range(connections)]
    for c in clients:
        with c.one_write():
            for _ in range(streams):
                get(c)

    def answered():
        for c in clients:
            c.sock.settimeout(0.01)
            try:
                while True:
                    c.pump()
            except (TimeoutError, BlockingIOError):
                pass
            c.sock.settimeout(BOUND)
        return sum(1 for c in clients for r in c.responses.values() if r.headers is not None)

    held_answers = settle(answered)
    held = settle(lambda: rss_kb(pid) // 1024)
    other = H2Client(port)
    t0 = time.monotonic()
    reply = other.wait(get(other))
    other_seconds = time.monotonic() - t0
    if reply.header(":status") != "200":
        raise SystemExit(f"another client got {reply.header(':status')}")
    other.close()
    for c in clients:
        c.close()
    after = settle(lambda: rss_kb(pid) // 1024)
    print(f"before_kb {before} held_kb {held * 1024} after_kb {after * 1024} answered {held_answers} "
          f"other_seconds {other_seconds:.3f}")


def hold1(port, pid, connections, requests):
    before = rss_kb(pid)
    request = f"GET {PATH} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
    clients = [socket.create_connection(("::1", port), timeout=BOUND) for _ in range(connections)]
    for c in clients:
        c.sendall(request * requests)
    held = settle(lambda: rss_kb(pid) // 1024)
    for c in clients:
        c.close()
    time.sleep(4)  # the figure asked for: the memory 4 s after the close
    after = rss_kb(pid)
    print(f"before_kb {before} held_kb {held * 1024} after_4s_kb {after}")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "read":
        read(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) == 5 and sys.argv[1] == "small":
        small_beside_images(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    elif len(sys.argv) == 6 and sys.argv[1] == "hold1":
        hold1(*(int(a) for a in sys.argv[2:]))
    elif len(sys.argv) == 7 and sys.argv[1] == "hold":
        hold(*(int(a) for a in sys.argv[2:]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
