"""Coded sizes of the recorded request heads and mail messages: the phrase
codec (through tools/qfcodec, one block per unit, one codec stream per
session) beside HPACK and per-session zlib and zstd streams flushed after
every unit."""
import os
import struct
import subprocess
import tempfile
import zlib

import hpack
import zstandard

HOP_HEADERS = {b"connection", b"keep-alive", b"proxy-connection", b"transfer-encoding", b"upgrade", b"host"}


def has_body(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length" and value.strip() not in (b"", b"0"):
            return True
        if name.strip().lower() == b"transfer-encoding":
            return True
    return False


def load_sessions(folder):
    """[(session name, [head, ...])]: every head of every file, in order,
    leaving out the few that announce a body (the corpus holds no bodies)."""
    sessions = []
    skipped = 0
    for name in sorted(os.listdir(folder)):
        data = open(os.path.join(folder, name), "rb").read()
        heads = [h + b"\r\n\r\n" for h in data.split(b"\r\n\r\n") if h.strip()]
        kept = [h for h in heads if not has_body(h)]
        skipped += len(heads) - len(kept)
        sessions.append((name[:-4] if name.endswith(".txt") else name, kept))
    return sessions, skipped


def load_mail(folder):
    """[(header, body)] per message, with CR LF line ends as on the wire."""
    out = []
    for name in sorted(os.listdir(folder)):
        m = open(os.path.join(folder, name), "rb").read()
        if b"\r\n" not in m:
            m = m.replace(b"\n", b"\r\n")
        cut = m.find(b"\r\n\r\n")
        cut = len(m) if cut < 0 else cut + 4
        out.append((m[:cut], m[cut:]))
    return out


def hpack_fields(head):
    lines = head.split(b"\r\n")
    method, target, _ = lines[0].split(b" ", 2)
    scheme, _, rest = target.partition(b"://")
    authority, slash, path = rest.partition(b"/")
    fields = [(b":method", method), (b":scheme", scheme), (b":authority", authority),
              (b":path", slash + path)]
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name not in HOP_HEADERS:
            fields.append((name, value.strip()))
    return fields


def hpack_sizes(heads):
    enc = hpack.Encoder()
    return [len(enc.encode(hpack_fields(h))) for h in heads]


def zlib_sizes(units, level=6):
    c = zlib.compressobj(level)
    return [len(c.compress(u) + c.flush(zlib.Z_SYNC_FLUSH)) for u in units]


def zstd_sizes(units, level):
    c = zstandard.ZstdCompressor(level=level).compressobj()
    return [len(c.compress(u) + c.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK)) for u in units]


def qf_sizes(qfcodec, config, units):
    """Block sizes of the units coded in order by one encoder of config."""
    if not units:
        return []
    with tempfile.TemporaryDirectory(prefix="qfbench-units-") as d:
        paths = []
        for i, u in enumerate(units):
            p = os.path.join(d, "%06d" % i)
            with open(p, "wb") as f:
                f.write(u)
            paths.append(p)
        out = subprocess.run([qfcodec, "encode", "--config", config] + paths, capture_output=True,
                             timeout=300, check=True).stdout
    sizes, pos = [], 0
    while pos + 4 <= len(out):
        (n,) = struct.unpack(">I", out[pos:pos + 4])
        sizes.append(n)
        pos += 4 + n
    if len(sizes) != len(units):
        raise RuntimeError("qfcodec gave %d blocks for %d units" % (len(sizes), len(units)))
    return sizes


CODERS = ["phrase codec", "HPACK", "zlib-6", "zstd-3", "zstd-19"]


def heads(folder, qfcodec, log):
    sessions, skipped = load_sessions(folder)
    result = {"skipped_with_body": skipped, "sessions": []}
    for name, hs in sessions:
        row = {"name": name, "requests": len(hs), "raw": [len(h) for h in hs],
               "phrase codec": qf_sizes(qfcodec, "http", hs), "HPACK": hpack_sizes(hs),
               "zlib-6": zlib_sizes(hs), "zstd-3": zstd_sizes(hs, 3), "zstd-19": zstd_sizes(hs, 19)}
        result["sessions"].append(row)
        log("heads %-32s %4d requests: raw %6.0f  qf %5.1f  hpack %5.1f  zlib %5.1f  zstd-19 %5.1f B/req" % (
            name, len(hs), sum(row["raw"]) / max(len(hs), 1),
            *(sum(row[k]) / max(len(hs), 1) for k in ("phrase codec", "HPACK", "zlib-6", "zstd-19"))))
    return result


def mail(folder, qfcodec, log):
    msgs = load_mail(folder)
    hdrs = [h for h, _ in msgs]
    bodies = [b for _, b in msgs if b]
    raw = sum(len(h) + len(b) for h, b in msgs)
    out = {"messages": len(msgs), "raw": raw}
    out["phrase codec"] = sum(qf_sizes(qfcodec, "mail1", hdrs)) + sum(qf_sizes(qfcodec, "mail2", bodies))
    out["zlib-6"] = sum(zlib_sizes(hdrs)) + sum(zlib_sizes(bodies))
    out["zstd-3"] = sum(zstd_sizes(hdrs, 3)) + sum(zstd_sizes(bodies, 3))
    out["zstd-19"] = sum(zstd_sizes(hdrs, 19)) + sum(zstd_sizes(bodies, 19))
    log("mail %d messages, %d bytes: qf %d, zlib %d, zstd-19 %d" % (
        len(msgs), raw, out["phrase codec"], out["zlib-6"], out["zstd-19"]))
    return out
