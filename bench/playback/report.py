"""The playback benchmark's table and charts.

    report.py RESULTS.json OUTDIR NAME  < facts.json

Writes OUTDIR/NAME.md (median and worst of the rounds per client and piece
size) and OUTDIR/NAME-<piece>mib.png (buffered-ahead seconds over time).
"""
import json
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

results_path, outdir, name = sys.argv[1:4]
facts = json.load(sys.stdin)
# Several results files (comma-separated) make one table: runs of some
# clients measured again later.
data = {"results": [], "swarms": []}
for part in results_path.split(","):
    d = json.load(open(part))
    data["results"] += d["results"]
    data["swarms"] += d.get("swarms", [])
runs = data["results"]
labels = {"zephlora": "Zephlora (ZPDesktop.p2p)", "webtorrent": "webtorrent-cli", "peerflix": "peerflix"}
clients = [c for c in ("zephlora", "webtorrent", "peerflix") if any(r["client"] == c for r in runs)]
pieces = sorted({r["piece"] for r in runs})


def figures(r):
    """One run's figures; None where the run did not get that far."""
    ok = not r.get("failed") and r.get("playing") is not None and not r.get("error")
    seeks = [s["seconds"] for s in r.get("seeks", []) if isinstance(s, dict)]
    return {
        "start": r["playing"] if ok else None,
        "meta": (r["playing"] - r["metadata"]) if ok and r.get("metadata") is not None else None,
        "stalls": len(r["stalls"]) if ok and "stalls" in r else None,
        "stalled": sum(r["stalls"]) if ok and "stalls" in r else None,
        # A seek that never showed a frame counts as the limit it ran into.
        "seek_med": statistics.median([s if s is not None else 20.0 for s in seeks]) if ok and seeks else None,
        "seek_max": max(s if s is not None else 20.0 for s in seeks) if ok and seeks else None,
        "cpu": r.get("cpu"),
        "mem": r["hwmKiB"] / 1024 if r.get("hwmKiB") else None,
    }


cols = [
    ("start", "start call → first `playing` (s)", 2),
    ("meta", "metadata → first `playing` (s)", 2),
    ("stalls", "stalls while playing", 0),
    ("stalled", "stalled time (s)", 2),
    ("seek_med", "seek → frame, median of 5 (s)", 2),
    ("seek_max", "seek → frame, slowest of 5 (s)", 2),
    ("cpu", "CPU time (s)", 1),
    ("mem", "peak memory (MiB)", 0),
]


def stat(values):
    vals = [v for v in values if v is not None]
    missing = len(values) - len(vals)
    if not vals:
        return None, None, missing
    return statistics.median(vals), max(vals), missing


def cell(values, digits):
    med, worst, missing = stat(values)
    if med is None:
        return "failed"
    fmt = (lambda v: f"{v:.{digits}f}") if digits else (lambda v: f"{v:.0f}")
    text = fmt(med) if len(values) == 1 else f"{fmt(med)} / {fmt(worst)}"
    return text + (f" ({missing} failed)" if missing else "")


table = {}
for p in pieces:
    for c in clients:
        table[(p, c)] = [figures(r) for r in runs if r["piece"] == p and r["client"] == c]

lines = []
w = lines.append
w("# Playback benchmark: first frame, stalls and seeks in headless Chromium")
w("")
w(f"Produced by `{facts['command']}` on {facts['started']}.")
w(f"Machine: {facts['cores']} cores, {facts['cpu']}, {facts['mem']} memory, {facts['kernel']}.")
w(f"Load average before and after (1, 5, 15 min): {facts['load_before']} / {facts['load_after']}; "
  "other work shared the machine, and each run's own load is in the raw figures.")
w("")
w(f"The video: H.264 + AAC in MP4, 426x240, {facts['bitrate'] / 1e6:.1f} Mbit/s, {facts['duration']:.0f} s, "
  "made by ffmpeg. One torrent of it per piece size, each with its own swarm on 127.0.0.1, run in "
  f"{facts['netns']}: opentracker (no DHT, no local discovery); 2 fast seeders at 4 MB/s "
  "(the bench's libtorrent seeder and aria2c); 6 slow seeders at 300 KB/s out of a pool of 8 "
  "(libtorrent, aria2c, transmission-cli), one leaving and another joining every 30 s; 1 aria2c "
  "sending a corrupted copy at 1 MB/s (every piece it sends fails the hash check). The honest "
  f"swarm uploads up to 9.8 MB/s, {9.8e6 * 8 / facts['bitrate']:.1f} times the video's bitrate. "
  f"aria2c {facts['aria2c']}, transmission-cli {facts['transmission']}, {facts['chromium']}, node {facts['node']}.")
w("")
w("Each run is a fresh `zephlora --dev --headless` whose home-origin page plays the video in one "
  "muted `<video>`: through `ZPDesktop.p2p` (the engine in the program's process), or through the HTTP "
  "stream of webtorrent-cli 4.1.0 or peerflix 0.39.0, started by the bench when the page asks "
  "(their start call is that request). All three are given the info hash and the tracker. "
  f"After the first `playing` the page plays {facts['play']} s (stalls are the `waiting`→`playing` "
  f"pairs in that stretch), then seeks to {', '.join(str(s) for s in facts['seeks'])} s, each timed "
  "from setting `currentTime` to `seeked` and, when the element had to wait, the next `playing`; "
  "3 s of play after each. CPU time and peak memory (VmHWM) are those of the client's process: the "
  "program for Zephlora (its browser host included, Chromium not), node for the others.")
w("")
n = facts["rounds"]
w(f"Each cell: median / worst of {n} rounds." if n > 1 else "One round per cell (QUICK): the cell is that round.")
w("")
w("| piece size | client | " + " | ".join(c[1] for c in cols) + " |")
w("|---|---|" + "---|" * len(cols))
for p in pieces:
    for c in clients:
        rows = table[(p, c)]
        w(f"| {p} MiB | {labels[c]} | " + " | ".join(cell([r[k] for r in rows], d) for k, d, in [(k, d) for k, _, d in cols]) + " |")
w("")

# The targets, on medians.
def med(p, c, k):
    return stat([r[k] for r in table[(p, c)]])[0]


checks = []
if "zephlora" in clients:
    for p in pieces:
        m = med(p, "zephlora", "meta")
        checks.append((f"{p} MiB: first frame ≤ 1.5 s after metadata", m is not None and m <= 1.5, f"{m:.2f} s" if m is not None else "failed"))
        s = med(p, "zephlora", "stalls")
        checks.append((f"{p} MiB: no stall (the swarm uploads ≥ 1.5× the bitrate)", s == 0, f"{s} stalls" if s is not None else "failed"))
        k = med(p, "zephlora", "seek_max")
        checks.append((f"{p} MiB: every seek shows a frame within 1.5 s", k is not None and k <= 1.5, f"slowest {k:.2f} s" if k is not None else "failed"))
        for key, what in (("cpu", "CPU time"), ("mem", "peak memory")):
            ours = med(p, "zephlora", key)
            others = [med(p, c, key) for c in clients if c != "zephlora"]
            fine = ours is not None and all(o is None or ours <= o for o in others)
            checks.append((f"{p} MiB: {what} no higher than either peer's", fine,
                           " vs ".join("-" if v is None else f"{v:.1f}" for v in [ours] + others)))
        for key, title, _ in cols[:6]:
            ours = med(p, "zephlora", key)
            others = [med(p, c, key) for c in clients if c != "zephlora"]
            fine = ours is not None and all(o is None or ours < o or (ours == 0 and o == 0) for o in others)
            checks.append((f"{p} MiB: ahead of both peers on {title}", fine,
                           " vs ".join("-" if v is None else f"{v:.2f}" for v in [ours] + others)))
w("Targets (medians; Zephlora vs webtorrent-cli vs peerflix where compared):")
w("")
w("| target | met | figures |")
w("|---|---|---|")
for what, ok, fig in checks:
    w(f"| {what} | {'yes' if ok else '**no**'} | {fig} |")
w("")
w("Charts of buffered-ahead seconds at the play position, sampled every second from the start call "
  "(the dips are the seeks):")
w("")
for p in pieces:
    w(f"![{p} MiB pieces]({name}-{p}mib.png)")
w("")
for s in data.get("swarms", []):
    w(f"Churn with {s['piece']} MiB pieces (seconds since the bench began): "
      + "; ".join(f"{c['at']}: {c['left']} left, {c['joined']} joined" for c in s["churns"]) + ".")
    w("")
w(f"Raw figures per run (events, samples) are in [{name}.json]({name}.json).")
w("")
w("| run | load before → after | start (s) | metadata (s) | stalls (s) | seeks (s) | CPU (s) | peak (MiB) | failure |")
w("|---|---|---|---|---|---|---|---|---|")
for r in runs:
    seeks = ", ".join("-" if s["seconds"] is None else f"{s['seconds']:.2f}" for s in r.get("seeks", []) if isinstance(s, dict))
    w(f"| {r['id']} | {r.get('load', '')} → {r.get('loadAfter', '')} | {r.get('playing')} | {r.get('metadata')} | "
      f"{r.get('stalls')} | {seeks} | {r.get('cpu')} | {round(r['hwmKiB'] / 1024) if r.get('hwmKiB') else '-'} | "
      f"{r.get('failed') or r.get('error') or ''} |")
open(f"{outdir}/{name}.md", "w").write("\n".join(lines) + "\n")

colors = {"zephlora": "tab:blue", "webtorrent": "tab:orange", "peerflix": "tab:green"}
for p in pieces:
    fig, ax = plt.subplots(figsize=(9, 4.5), dpi=100)
    for c in clients:
        first = True
        for r in (r for r in runs if r["piece"] == p and r["client"] == c):
            pts = r.get("samples") or []
            if not pts:
                continue
            ax.plot([s[0] for s in pts], [s[2] for s in pts], color=colors[c], lw=1.2, alpha=0.85,
                    label=labels[c] if first else None)
            first = False
    ax.set_title(f"Buffered ahead of the play position, {p} MiB pieces")
    ax.set_xlabel("seconds since the start call")
    ax.set_ylabel("seconds buffered ahead")
    ax.grid(alpha=0.3)
    ax.legend(loc="upper left")
    fig.tight_layout()
    fig.savefig(f"{outdir}/{name}-{p}mib.png")
    plt.close(fig)
