"""Request load with wrk: requests per second and latency for each system,
file and connection count."""
import json
import os
import subprocess

from servers import SMALL_FILE, MEDIUM_FILE

HERE = os.path.dirname(os.path.abspath(__file__))
CONNECTIONS = [1, 10, 100]


def run_wrk(cpus, port, path, host, conns, seconds):
    """One wrk run against 127.0.0.1:port; the figures of wrk_report.lua."""
    threads = max(1, min(conns, len(cpus)))
    argv = ["taskset", "-c", ",".join(map(str, cpus)), "wrk", "-t", str(threads), "-c", str(conns),
            "-d", f"{seconds}s", "--timeout", "5s", "-s", os.path.join(HERE, "wrk_report.lua"),
            f"http://127.0.0.1:{port}/"]
    env = dict(os.environ, QF_PATH=path, QF_HOST=host or "")
    out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=seconds + 60).stdout
    for line in out.splitlines():
        if line.startswith("QFBENCH "):
            r = json.loads(line[len("QFBENCH "):])
            r["rps"] = r["requests"] / (r["duration_us"] / 1e6) if r["duration_us"] else 0.0
            return r
    raise RuntimeError("wrk printed no figures:\n" + out)


def measure(systems, origin_port, cpus, seconds, log):
    """systems: list of (name, port, is_forward_proxy). Returns result rows."""
    rows = []
    for name, port, proxied in systems:
        for fname in (SMALL_FILE, MEDIUM_FILE):
            if proxied:
                path, host = f"http://127.0.0.1:{origin_port}/{fname}", f"127.0.0.1:{origin_port}"
            else:
                path, host = f"/{fname}", None
            for conns in CONNECTIONS:
                try:
                    run_wrk(cpus, port, path, host, conns, 1)  # warm-up
                    r = run_wrk(cpus, port, path, host, conns, seconds)
                except (RuntimeError, subprocess.TimeoutExpired) as e:
                    log(f"load {name} {fname} c={conns}: failed: {e}")
                    r = {"failed": str(e)[:200]}
                r.update(system=name, file=fname, connections=conns)
                if "rps" in r:
                    log(f"load {name:10s} {fname:10s} c={conns:3d}: {r['rps']:9.0f} req/s  "
                        f"p50 {r['p50_us']} us  p99 {r['p99_us']} us  errors {r['errors']} non2xx {r['non2xx']}")
                rows.append(r)
    return rows
