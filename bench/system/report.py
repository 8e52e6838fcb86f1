"""Writes docs/performance.md and its plots from the results of qfbench.py
and the JSON output of the Google Benchmark programs.

    report.py --results FILE --micro DIR --docs DIR
"""
import argparse
import glob
import json
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

SYSTEMS = ["direct", "socat", "squid", "tinyproxy", "qfproxy", "qfproxy-nodelay"]
LABELS = {"direct": "origin direct", "socat": "socat relay", "squid": "Squid", "tinyproxy": "tinyproxy",
          "qfproxy": "qfproxy + tunnel",
          "qfproxy-nodelay": "qfproxy + tunnel, TCP_NODELAY preloaded"}


def fmt(v, digits=0):
    if v is None:
        return "n/a"
    return f"{v:,.{digits}f}"


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "n/a"


class Report:
    def __init__(self, results, micro, docs):
        self.r = results
        self.micro = micro
        self.docs = docs
        self.out = []

    def w(self, line=""):
        self.out.append(line)

    def table(self, header, rows):
        self.w("| " + " | ".join(header) + " |")
        self.w("|" + "|".join("---" for _ in header) + "|")
        for row in rows:
            self.w("| " + " | ".join(str(c) for c in row) + " |")
        self.w()

    # --- lookups ---

    def load_row(self, system, fname, conns):
        for row in self.r.get("load", []):
            if row["system"] == system and row["file"] == fname and row["connections"] == conns and "rps" in row:
                return row
        return None

    def bulk_rate(self, system, direction, partial=False):
        for row in self.r.get("bulk", []):
            if row["system"] == system and row["direction"] == direction:
                if row.get("complete"):
                    return row["mb_per_s"]
                if partial:
                    return row.get("partial_mb_per_s")
        return None

    def bulk_cell(self, system, direction):
        v = self.bulk_rate(system, direction)
        if v is not None:
            return fmt(v)
        p = self.bulk_rate(system, direction, partial=True)
        return f"{fmt(p, 1)} (incomplete)" if p is not None else "failed"

    @staticmethod
    def fastest_runs(data):
        """One entry per benchmark: of its repetitions, the fastest (noise on
        a shared machine only ever slows a run down); aggregates dropped."""
        best, order = {}, []
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration":
                continue
            name = b.get("run_name", b["name"])
            if name not in best:
                order.append(name)
                best[name] = b
            elif b["real_time"] < best[name]["real_time"]:
                best[name] = b
        return [dict(best[n], name=n) for n in order]

    def codec_rate(self, name):
        path = os.path.join(self.micro, "codec_bench.json")
        if not os.path.exists(path):
            return None
        for b in self.fastest_runs(json.load(open(path))):
            if b["name"] == name:
                return b.get("bytes_per_second", 0) / 1e6
        return None

    # --- sections ---

    def intro(self):
        env = self.r.get("environment", {})
        self.w("# Performance")
        self.w()
        self.w("Written by `scripts/bench`; every figure below comes from one run on one machine, with "
               "every system measured side by side under the same load. Absolute figures on a shared "
               "machine vary from run to run; the ratios against the peer measured in the same run are "
               "what to compare.")
        self.w()
        self.w(f"- Run: {env.get('date', '?')}{' (quick run: short and small)' if self.r.get('quick') else ''}")
        self.w(f"- Machine: {env.get('cpu', '?')}, {env.get('cores', '?')} cores, Linux {env.get('kernel', '?')}")
        cpus = self.r.get("cpus", {})
        self.w(f"- CPUs: the system under test (qfproxy, Squid, tinyproxy or socat) is pinned to CPU "
               f"{cpus.get('proxy')}, the tunnel server qfpeer to {cpus.get('peer')}, the origin nginx "
               f"to {cpus.get('origin')}, wrk and curl to {cpus.get('load')}.")
        vers = env.get("versions", {})
        self.w("- Versions: " + "; ".join(f"{k} {v}" for k, v in vers.items()))
        self.w("- Squid runs with its cache off (`cache deny all`), so that every proxy sends every request "
               "to the origin; qfproxy's path is qfproxy, the tunnel to qfpeer (the loopback tunnel server "
               "of the tests), then the origin.")
        if self.r.get("qfproxy_skipped"):
            self.w()
            self.w(f"**qfproxy rows not measured in this run**: {self.r['qfproxy_skipped']}. The tables "
                   "show the baselines only.")
        self.w()

    def goals(self):
        self.w("## Goals")
        self.w()
        rows = []
        for system, note in (("qfproxy", ""), ("qfproxy-nodelay", ", Nagle off (measuring aid)")):
            best = max((self.load_row(system, "small.html", c) or {}).get("rps", 0) for c in (1, 10, 100))
            if system == "qfproxy" or best:
                rows.append([f"at least 10,000 small requests/s through qfproxy on one core{note}",
                             fmt(best) + " req/s (best of 1, 10, 100 connections)" if best else "not measured",
                             "met" if best >= 10000 else ("not met" if best else "n/a")])
            q, d = self.load_row(system, "small.html", 1), self.load_row("direct", "small.html", 1)
            if q and d:
                added = q["p50_us"] - d["p50_us"]
                rows.append([f"under 100 µs added median latency at one connection{note}", f"{added:,} µs",
                             "met" if added < 100 else "not met"])
            elif system == "qfproxy":
                rows.append(["under 100 µs added median latency at one connection", "not measured", "n/a"])
        for direction in ("download", "upload"):
            a, b = self.bulk_rate("qfproxy", direction, partial=True), self.bulk_rate("socat", direction)
            rows.append([f"bulk {direction} at least half the socat relay's throughput",
                         f"{ratio(a, b)} of the relay" if a and b else "not measured",
                         ("met" if a / b >= 0.5 else "not met") if a and b else "n/a"])
        for what, name in (("encode", "BM_Heads_Qf_Encode"), ("decode", "BM_Heads_Qf_Decode")):
            v = self.codec_rate(name)
            rows.append([f"phrase codec {what} at least 30 MB/s on request heads",
                         f"{v:.1f} MB/s" if v else "not measured",
                         ("met" if v >= 30 else "not met") if v else "n/a"])
        self.table(["goal", "measured", ""], rows)

    def load(self):
        if "load" not in self.r:
            return
        self.w("## Requests through each system (wrk)")
        self.w()
        self.w("wrk with 1, 10 and 100 keep-alive connections asks for a 512-byte page and a 100 KB file; "
               "the proxies get absolute URLs. Ratio: requests per second against the origin direct. "
               "\"Nagle off\" rows run a second qfproxy and tunnel server with TCP_NODELAY forced on every "
               "socket they connect or accept (bench/system/nodelay_preload.c, preloaded): the difference "
               "to the plain rows is time that small segments spend waiting for delayed ACKs. wrk counts "
               "a connection that the proxy closes after a response (tinyproxy does) as a read error and "
               "reconnects.")
        self.w()
        for fname in ("small.html", "100k.bin"):
            self.w(f"### {fname}")
            self.w()
            rows = []
            for s in SYSTEMS:
                for c in (1, 10, 100):
                    row = self.load_row(s, fname, c)
                    direct = self.load_row("direct", fname, c)
                    if row is None:
                        continue
                    rows.append([LABELS[s], c, fmt(row["rps"]), ratio(row["rps"], direct and direct["rps"]),
                                 row["p50_us"], row["p99_us"], row["errors"] + row["non2xx"]])
            self.table(["system", "connections", "requests/s", "ratio", "median µs", "99th pct µs",
                        "errors"], rows)
        self.plot_load()
        self.w("![requests per second](performance-requests.png)")
        self.w()
        self.w("![latency](performance-latency.png)")
        self.w()

    def plot_load(self):
        for kind, key, fname_out in (("requests per second", "rps", "performance-requests.png"),
                                     ("latency (µs)", None, "performance-latency.png")):
            fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
            for ax, fname in zip(axes, ("small.html", "100k.bin")):
                for s in SYSTEMS:
                    pts = [(c, self.load_row(s, fname, c)) for c in (1, 10, 100)]
                    pts = [(c, r) for c, r in pts if r]
                    if not pts:
                        continue
                    xs = [c for c, _ in pts]
                    if key:
                        ax.plot(xs, [r[key] for _, r in pts], marker="o", label=LABELS[s])
                    else:
                        line, = ax.plot(xs, [r["p50_us"] for _, r in pts], marker="o", label=LABELS[s] + " median")
                        ax.plot(xs, [r["p99_us"] for _, r in pts], marker="x", linestyle="--",
                                color=line.get_color(), label=LABELS[s] + " 99th")
                ax.set_xscale("log")
                ax.set_yscale("log")
                ax.set_xlabel("connections")
                ax.set_ylabel(kind)
                ax.set_title(fname)
                ax.grid(True, which="both", alpha=0.3)
            axes[1].legend(fontsize=7)
            fig.tight_layout()
            fig.savefig(os.path.join(self.docs, fname_out), dpi=90)
            plt.close(fig)

    def bulk(self):
        if "bulk" not in self.r:
            return
        size = next((r["bytes"] for r in self.r["bulk"]), 0)
        self.w(f"## Bulk transfer ({size / (1 << 20):.0f} MiB, curl)")
        self.w()
        self.w("Ratio: throughput against the plain socat relay between the same ports. A transfer "
               "still running at the time limit is marked incomplete; its rate is what moved until then.")
        self.w()
        rows = []
        for s in SYSTEMS:
            if not any(r["system"] == s for r in self.r["bulk"]):
                continue
            d = self.bulk_rate(s, "download", partial=True)
            u = self.bulk_rate(s, "upload", partial=True)
            rows.append([LABELS[s], self.bulk_cell(s, "download"), ratio(d, self.bulk_rate("socat", "download")),
                         self.bulk_cell(s, "upload"), ratio(u, self.bulk_rate("socat", "upload"))])
        self.table(["system", "download MB/s", "ratio", "upload MB/s", "ratio"], rows)

    def heads(self):
        h = self.r.get("heads")
        if not h:
            return
        coders = ["phrase codec", "HPACK", "zlib-6", "zstd-3", "zstd-19"]
        sessions = h["sessions"]
        n = sum(s["requests"] for s in sessions)
        raw = sum(sum(s["raw"]) for s in sessions)
        self.w("## Tunnel bytes per request (request-head corpus)")
        self.w()
        self.w(f"{len(sessions)} recorded browsing sessions, {n} request heads ({h['skipped_with_body']} that "
               "announce a body are left out: the corpus holds no bodies). Every coder keeps one context per "
               "session and is flushed after every head. \"phrase codec\" is the codec alone, one block per "
               "head (tools/qfcodec); HPACK codes the heads as HTTP/2 fields (pseudo-headers, hop-by-hop "
               "fields left out).")
        self.w()
        rows = [["request heads as sent", fmt(raw / n, 1), "1.000"]]
        replay = self.r.get("replay")
        if replay:
            up = sum(s["up"] for s in replay)
            rn = sum(s["requests"] for s in replay)
            rraw = sum(sum(x["raw"]) for x in sessions if x["name"] in {s["name"] for s in replay})
            rows.append([f"qfproxy on the tunnel, measured ({rn} requests; packet headers, stream opens "
                         "and closes included)", fmt(up / rn, 1), f"{up / rraw:.3f}"])
        for c in coders:
            total = sum(sum(s[c]) for s in sessions)
            rows.append([c, fmt(total / n, 1), f"{total / raw:.3f}"])
        self.table(["", "bytes per request", "of the request bytes"], rows)
        if replay:
            statuses = {}
            for s in replay:
                for k, v in s["statuses"].items():
                    statuses[k] = statuses.get(k, 0) + v
            self.w("Replay answers by status (the tunnel server serves loopback origins only, so the "
                   "recorded hosts get its 502): " + ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items())))
            self.w()
        rows = []
        by_name = {s["name"]: s for s in replay or []}
        for s in sessions:
            k = s["requests"] or 1
            row = [s["name"], s["requests"], fmt(sum(s["raw"]) / k)]
            if replay:
                rs = by_name.get(s["name"])
                row.append(fmt(rs["up"] / k, 1) if rs else "")
            row += [fmt(sum(s[c]) / k, 1) for c in coders]
            rows.append(row)
        header = ["session", "requests", "raw"] + (["qfproxy tunnel"] if replay else []) + coders
        self.table(header, rows)
        self.plot_along(sessions, replay)
        self.w("![bytes per request along a session](performance-bytes.png)")
        self.w()

    def plot_along(self, sessions, replay):
        span, step = 400, 10
        fig, ax = plt.subplots(figsize=(8, 4.2))
        series = {c: [s[c] for s in sessions] for c in ("raw", "phrase codec", "HPACK", "zlib-6", "zstd-19")}
        if replay:
            series["qfproxy tunnel"] = [s["sizes"] for s in replay]
        for name, lists in series.items():
            xs, ys = [], []
            for start in range(0, span, step):
                vals = [v for l in lists for v in l[start:start + step]]
                if len(vals) >= step:
                    xs.append(start + step / 2)
                    ys.append(sum(vals) / len(vals))
            ax.plot(xs, ys, label=name)
        ax.set_yscale("log")
        ax.set_xlabel("request number within the session")
        ax.set_ylabel("bytes per request (mean over sessions, bins of 10)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
        fig.tight_layout()
        fig.savefig(os.path.join(self.docs, "performance-bytes.png"), dpi=90)
        plt.close(fig)

    def mail(self):
        m = self.r.get("mail")
        if not m:
            return
        self.w("## Mail bytes (mail corpus)")
        self.w()
        self.w(f"{m['messages']} messages, {m['raw']:,} bytes with CR LF line ends. The phrase codec codes "
               "each message's header on the coded stream of id 1 and its body on id 2, one block each, "
               "with one encoder per stream for the whole corpus (a codec-level figure: the mail filters "
               "cut sections finer and send binary parts as bzip2); zlib and zstd likewise keep one "
               "stream each for headers and bodies, flushed per unit.")
        self.w()
        rows = [[c, f"{m[c]:,}", f"{m[c] / m['raw']:.3f}"] for c in ("phrase codec", "zlib-6", "zstd-3", "zstd-19")]
        self.table(["coder", "bytes", "of the message bytes"], rows)

    def memory(self):
        rows_in = self.r.get("memory")
        if not rows_in:
            return
        self.w("## Resident memory")
        self.w()
        self.w("Idle: client connections open, nothing sent. Active: each connection has had one small "
               "request answered and stays open (keep-alive). Per session: (RSS at 1,000 − RSS at 0) / 1,000. "
               "One process per system serves the rows in the order shown, and resident memory rarely "
               "shrinks once sessions close, so the active rows start from the idle rows' high-water mark "
               "and their per-session figure is a lower bound. tinyproxy closes each connection after "
               "its answer, so its active sessions do not stay open.")
        self.w()
        rows = []
        for s in SYSTEMS:
            get = {(r["active"], r["sessions"]): r.get("rss_kib") for r in rows_in if r["system"] == s}
            if not get:
                continue
            for active in (False, True):
                v = [get.get((active, n)) for n in (0, 100, 1000)]
                per = ((v[2] - v[0]) * 1024 / 1000) if v[0] is not None and v[2] is not None else None
                rows.append([LABELS[s], "active" if active else "idle"] + [fmt(x) for x in v] + [fmt(per)])
        self.table(["system", "sessions", "0 (KiB)", "100 (KiB)", "1,000 (KiB)", "bytes per session"], rows)

    def micro_benches(self):
        files = sorted(glob.glob(os.path.join(self.micro, "*.json")))
        if not files:
            return
        self.w("## Micro-benchmarks (Google Benchmark, one core)")
        self.w()
        self.w("A benchmark run several times (the codec's) shows its fastest repetition: other work on a "
               "shared machine only ever slows a run down.")
        self.w()
        for path in files:
            data = json.load(open(path))
            self.w(f"### {os.path.basename(path)[:-5]}")
            self.w()
            rows = []
            for b in self.fastest_runs(data):
                extra = []
                if "bytes_per_second" in b:
                    extra.append(f"{b['bytes_per_second'] / 1e6:.1f} MB/s")
                for k in sorted(b):
                    if k.startswith("bytes_per_") and k != "bytes_per_second":
                        extra.append(f"{k} {b[k]:.1f}")
                    if k.startswith("s_per_"):
                        extra.append(f"{k[2:]} {b[k] * 1e6:.1f} µs")
                rows.append([b["name"], f"{b['real_time']:.3g} {b.get('time_unit', 'ns')}", "; ".join(extra)])
            self.table(["benchmark", "time", "figures"], rows)

    def write(self):
        os.makedirs(self.docs, exist_ok=True)
        self.intro()
        self.goals()
        self.load()
        self.bulk()
        self.heads()
        self.mail()
        self.memory()
        self.micro_benches()
        with open(os.path.join(self.docs, "performance.md"), "w") as f:
            f.write("\n".join(self.out).rstrip() + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", required=True)
    ap.add_argument("--micro", required=True)
    ap.add_argument("--docs", required=True)
    a = ap.parse_args()
    Report(json.load(open(a.results)), a.micro, a.docs).write()


if __name__ == "__main__":
    main()
