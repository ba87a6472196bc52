"""GET /api/certs ROUNDS times on one keep-alive connection; prints the median
microseconds of a whole exchange (request sent to last body byte read)."""
import http.client
import statistics
import sys
import time

port, rounds = int(sys.argv[1]), int(sys.argv[2])
conn = http.client.HTTPConnection("127.0.0.1", port)
times = []
for _ in range(rounds + 2):
    t0 = time.perf_counter()
    conn.request("GET", "/api/certs")
    resp = conn.getresponse()
    body = resp.read()
    t1 = time.perf_counter()
    if resp.status != 200 or not body.startswith(b"[{"):
        sys.exit(f"bench/list: unexpected answer {resp.status} {body[:200]!r}")
    times.append((t1 - t0) * 1e6)
print(f"{statistics.median(times[2:]):.1f}")
