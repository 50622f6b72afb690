#!/usr/bin/env python3
"""Load on one loopback URL: CLIENTS threads, each on its own kept-alive
connection, ask random byte ranges for SECONDS and check every byte against
the file on disk. While they run, the serving process's thread count and
resident memory are sampled every half second.

  load_client.py URL FILE PID CLIENTS SECONDS  -> one JSON line
"""
import http.client
import json
import os
import random
import sys
import threading
import time
import urllib.parse

url, path, pid, clients, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
u = urllib.parse.urlsplit(url)
target = u.path + ("?" + u.query if u.query else "")
size = os.path.getsize(path)
data = open(path, "rb").read()
stop = time.monotonic() + seconds
lock = threading.Lock()
totals = {"requests": 0, "bytes": 0, "errors": 0, "mismatches": 0, "lat": []}
first_errors = []


def proc(key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        return -1
    return -1


def client(seed):
    rnd = random.Random(seed)
    conn = None
    req = by = err = bad = 0
    lat = []
    while time.monotonic() < stop:
        # Mostly player-sized reads, sometimes a large one, sometimes the tail.
        n = rnd.choice([64 << 10, 256 << 10, 1 << 20, 4 << 20])
        start = rnd.randrange(0, size)
        end = min(size, start + n) - 1
        try:
            if conn is None:
                conn = http.client.HTTPConnection(u.hostname, u.port, timeout=120)
            t0 = time.monotonic()
            conn.request("GET", target, headers={"Range": f"bytes={start}-{end}"})
            r = conn.getresponse()
            body = r.read()
            lat.append(time.monotonic() - t0)
            req += 1
            by += len(body)
            want = f"bytes {start}-{end}/{size}"
            if r.status != 206 or r.getheader("Content-Range") != want or body != data[start : end + 1]:
                bad += 1
                with lock:
                    if len(first_errors) < 5:
                        first_errors.append(f"{r.status} {r.getheader('Content-Range')} want {want}, {len(body)} bytes")
            if r.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except Exception as e:  # noqa: BLE001 - every failure counts
            err += 1
            with lock:
                if len(first_errors) < 5:
                    first_errors.append(repr(e))
            if conn is not None:
                conn.close()
            conn = None
    with lock:
        totals["requests"] += req
        totals["bytes"] += by
        totals["errors"] += err
        totals["mismatches"] += bad
        totals["lat"] += lat


threads0, rss0 = proc("Threads"), proc("VmRSS")
ts = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
t0 = time.monotonic()
for t in ts:
    t.start()
max_threads = max_rss = 0
while any(t.is_alive() for t in ts):
    max_threads = max(max_threads, proc("Threads"))
    max_rss = max(max_rss, proc("VmRSS"))
    time.sleep(0.5)
for t in ts:
    t.join()
took = time.monotonic() - t0
time.sleep(2)
lat = sorted(totals["lat"])
print(json.dumps({
    "clients": clients, "seconds": round(took, 1), "requests": totals["requests"],
    "mib": round(totals["bytes"] / 2**20, 1), "mib_per_s": round(totals["bytes"] / 2**20 / took, 1),
    "errors": totals["errors"], "mismatches": totals["mismatches"],
    "latency_median_ms": round(1000 * lat[len(lat) // 2], 1) if lat else None,
    "latency_p99_ms": round(1000 * lat[int(len(lat) * 0.99)], 1) if lat else None,
    "threads_before": threads0, "threads_max": max_threads, "threads_after": proc("Threads"),
    "rss_kib_before": rss0, "rss_kib_max": max_rss, "rss_kib_after": proc("VmRSS"),
    "first_errors": first_errors,
}))
sys.exit(1 if totals["errors"] or totals["mismatches"] else 0)
