"""Bulk transfer: one large download and one large upload per system, with
curl, timed by curl itself."""
import os
import subprocess

from servers import BIG_FILE


def curl(cpus, url, proxy_port, upload_file, max_seconds):
    argv = ["taskset", "-c", ",".join(map(str, cpus)), "curl", "-s", "-o", "/dev/null",
            "--max-time", str(max_seconds), "-H", "Expect:",
            "-w", "%{http_code} %{size_download} %{size_upload} %{time_total}"]
    if proxy_port:
        argv += ["-x", f"http://127.0.0.1:{proxy_port}"]
    if upload_file:
        argv += ["-T", upload_file]
    argv.append(url)
    p = subprocess.run(argv, capture_output=True, text=True, timeout=max_seconds + 30)
    code, down, up, secs = p.stdout.split()
    return {"http_code": int(code), "down": int(float(down)), "up": int(float(up)),
            "seconds": float(secs), "curl_exit": p.returncode}


def make_bulk_file(path, size):
    """Random bytes, as most large transfers (media, archives) are: 64 MiB
    of them over and over."""
    block = os.urandom(64 << 20)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:left])
            left -= len(block)


def measure(systems, origin_port, sink_port, tmp, size, cpus, log, max_seconds=60):
    """systems: (name, download port, upload port, forward proxy?): a forward
    proxy is asked for the origin's URL, anything else (the origin itself, a
    relay in front of it) is connected to straight. The bulk file is size
    bytes."""
    big = os.path.join(tmp, "www", BIG_FILE)
    make_bulk_file(big, size)
    rows = []
    for name, down_port, up_port, proxied in systems:
        for direction in ("download", "upload"):
            target = origin_port if direction == "download" else sink_port
            port = down_port if direction == "download" else up_port
            path = "/" + BIG_FILE if direction == "download" else "/upload"
            if proxied:
                url, proxy = f"http://127.0.0.1:{target}{path}", port
            else:
                url, proxy = f"http://127.0.0.1:{port}{path}", None
            try:
                r = curl(cpus, url, proxy, big if direction == "upload" else None, max_seconds)
            except (subprocess.TimeoutExpired, ValueError) as e:
                r = {"failed": str(e)[:200]}
            moved = r.get("down" if direction == "download" else "up", 0)
            ok = moved == size and r.get("http_code") == 200 and r.get("curl_exit") == 0
            r.update(system=name, direction=direction, bytes=size, complete=ok)
            if ok:
                r["mb_per_s"] = size / r["seconds"] / 1e6
                log(f"bulk {name:10s} {direction:8s}: {r['mb_per_s']:8.0f} MB/s ({r['seconds']:.2f} s)")
            else:
                # What moved before the time limit or the failure, as a rate.
                if r.get("seconds"):
                    r["partial_mb_per_s"] = moved / r["seconds"] / 1e6
                log(f"bulk {name:10s} {direction:8s}: incomplete: {r}")
            rows.append(r)
    return rows
