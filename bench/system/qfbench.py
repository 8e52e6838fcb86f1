"""System benchmarks of qfproxy, side by side with the same load straight to
the origin, through Squid, tinyproxy and a plain socat relay, all on
127.0.0.1 in one run on one machine. Run by scripts/bench.

    qfbench.py --build DIR --tmp DIR --results FILE [--quick] [--sections LIST]

Sections: memory, load, bulk, bytes (default: all). Every server is stopped
on every way out (normal end, failure, SIGINT, SIGTERM).
"""
import argparse
import json
import os
import platform
import resource
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bulk  # noqa: E402
import corpus  # noqa: E402
import load  # noqa: E402
import memory  # noqa: E402
import tunnel_bytes  # noqa: E402
from servers import SMALL_FILE, SMALL_SIZE, Servers, cpu_plan  # noqa: E402

CORPUS = "/work/shared/corpus"


def log(msg):
    print(time.strftime("%H:%M:%S ") + msg, flush=True)


def proxy_works(port, origin_port):
    """Whether a small page comes back whole through qfproxy."""
    p = subprocess.run(["curl", "-s", "--max-time", "5", "-x", f"http://127.0.0.1:{port}",
                        f"http://127.0.0.1:{origin_port}/{SMALL_FILE}", "-o", "/dev/null",
                        "-w", "%{http_code} %{size_download}"], capture_output=True, text=True)
    return p.stdout.strip(), p.stdout.strip() == f"200 {SMALL_SIZE}"


def environment():
    model = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    versions = {}
    for name, argv in {"nginx": ["nginx", "-v"], "squid": ["squid", "-v"], "tinyproxy": ["tinyproxy", "-v"],
                       "wrk": ["wrk", "-v"], "socat": ["socat", "-V"]}.items():
        p = subprocess.run(argv, capture_output=True, text=True)
        text = (p.stdout + p.stderr).strip().splitlines()
        versions[name] = next((t for t in text if any(c.isdigit() for c in t)), "?")[:80]
    return {"cpu": model, "cores": os.cpu_count(), "kernel": platform.release(),
            "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "versions": versions}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--tmp", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--sections", default="memory,load,bulk,bytes")
    ap.add_argument("--nodelay-preload", default="",
                    help="shared object that turns Nagle off (nodelay_preload.c): adds the rows of a "
                         "second qfproxy and tunnel server run with it")
    args = ap.parse_args()
    sections = set(args.sections.split(","))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))

    def on_signal(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    plan = cpu_plan()
    servers = Servers(os.path.abspath(args.tmp), os.path.abspath(args.build), plan)
    results = {"environment": environment(), "cpus": plan, "quick": args.quick}
    seconds = 2 if args.quick else 5
    bulk_size = (256 << 20) if args.quick else (1 << 30)
    try:
        origin = servers.origin()
        sink = servers.upload_sink()
        squid = servers.squid()
        tiny = servers.tinyproxy()
        relay_down = servers.relay(origin, "socat")
        relay_up = servers.relay(sink, "socat-up")
        qf = None
        try:
            servers.qfpeer()
            qf = servers.qfproxy(servers.ports["qfpeer"])
            time.sleep(0.5)
            answer, ok = proxy_works(qf, origin)
        except RuntimeError as e:
            answer, ok = str(e), False
        if not ok:
            results["qfproxy_skipped"] = f"a small page through qfproxy did not come back whole (got: {answer!r})"
            log("qfproxy rows skipped: " + results["qfproxy_skipped"])
            servers.stop("qfproxy")
            qf = None
        nd = None
        if qf and args.nodelay_preload:
            try:
                servers.qfpeer("qfpeer-nodelay", args.nodelay_preload)
                nd = servers.qfproxy(servers.ports["qfpeer-nodelay"], "qfproxy-nodelay", args.nodelay_preload)
                time.sleep(0.5)
                if not proxy_works(nd, origin)[1]:
                    raise RuntimeError("no answer")
            except RuntimeError as e:
                log(f"qfproxy-nodelay rows skipped: {e}")
                servers.stop("qfproxy-nodelay")
                nd = None
        log(f"servers up: {servers.ports}; cpus {plan}")

        if "memory" in sections:
            systems = [("squid", squid, servers.pid("squid")), ("tinyproxy", tiny, servers.pid("tinyproxy"))]
            if qf:
                systems.append(("qfproxy", qf, servers.pid("qfproxy")))
            results["memory"] = memory.measure(systems, origin, log)
        if "load" in sections:
            systems = [("direct", origin, False), ("socat", relay_down, False), ("squid", squid, True),
                       ("tinyproxy", tiny, True)]
            if qf:
                systems.append(("qfproxy", qf, True))
            if nd:
                systems.append(("qfproxy-nodelay", nd, True))
            results["load"] = load.measure(systems, origin, plan["load"], seconds, log)
        if "bulk" in sections:
            systems = [("direct", origin, sink, False), ("socat", relay_down, relay_up, False),
                       ("squid", squid, squid, True), ("tinyproxy", tiny, tiny, True)]
            if qf:
                systems.append(("qfproxy", qf, qf, True))
            if nd:
                systems.append(("qfproxy-nodelay", nd, nd, True))
            results["bulk"] = bulk.measure(systems, origin, sink, args.tmp, bulk_size, plan["load"], log)
        if "bytes" in sections:
            qfcodec = os.path.join(args.build, "tools/qfcodec")
            results["heads"] = corpus.heads(os.path.join(CORPUS, "http-request-heads"), qfcodec, log)
            results["mail"] = corpus.mail(os.path.join(CORPUS, "mail"), qfcodec, log)
            if qf:
                sessions, _ = corpus.load_sessions(os.path.join(CORPUS, "http-request-heads"))
                if args.quick:
                    sessions = sessions[:3]
                # Nagle changes when bytes leave, not which: the faster pair replays when there.
                peer = "qfpeer-nodelay" if nd else "qfpeer"
                results["replay"] = tunnel_bytes.replay(servers, sessions, log, peer,
                                                        args.nodelay_preload if nd else None)
    finally:
        servers.stop_all()
        with open(args.results, "w") as f:
            json.dump(results, f, indent=1)
        log("results in " + args.results)


if __name__ == "__main__":
    main()
