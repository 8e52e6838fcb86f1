"""Servers of the system benchmarks: the origin (nginx), the forward proxies
it is compared with (Squid, tinyproxy), the plain relay (socat), the tunnel
server (qfpeer) and qfproxy itself.

Every server listens on 127.0.0.1 only (qfproxy's proxy port is bound by the
program itself), runs from a private configuration in the run's temporary
folder, in a process group of its own, pinned to the CPUs it is given, and is
stopped by Servers.stop_all, which the harness runs on every exit path.
"""
import os
import signal
import socket
import subprocess
import time

SMALL_FILE = "small.html"    # a small page
SMALL_SIZE = 512
MEDIUM_FILE = "100k.bin"     # 100 KB
BIG_FILE = "big.bin"         # the bulk transfers (written by bulk.py)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0, proc=None):
    """True once 127.0.0.1:port accepts a connection within timeout."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def cpu_plan():
    """Which CPUs each party runs on: the system under test gets one core of
    its own, the tunnel server, the origin and the load generator others."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 8:
        return {"proxy": cpus[1:2], "peer": cpus[2:5], "origin": cpus[5:7], "load": cpus[7:11]}
    # A small machine: everything shares what there is, the proxy still on one core.
    return {"proxy": cpus[:1], "peer": cpus, "origin": cpus, "load": cpus[-2:]}


class Servers:
    def __init__(self, tmp, build, plan):
        self.tmp = tmp
        self.build = build
        self.plan = plan
        self.procs = {}
        self.ports = {}

    # --- process handling ---

    def _start(self, name, argv, cpus, preload=None):
        log = open(os.path.join(self.tmp, name + ".log"), "ab")
        argv = ["taskset", "-c", ",".join(map(str, cpus))] + argv
        env = dict(os.environ, LD_PRELOAD=preload) if preload else None
        proc = subprocess.Popen(argv, stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=env,
                                start_new_session=True, cwd=self.tmp,
                                preexec_fn=_raise_fd_limit)
        self.procs[name] = proc
        # scripts/bench stops whatever this list names should this process die.
        with open(os.path.join(self.tmp, "pids"), "a") as f:
            f.write("%d\n" % proc.pid)
        return proc

    def stop(self, name):
        proc = self.procs.pop(name, None)
        if proc is None:
            return
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait(timeout=5)

    def stop_all(self):
        for name in list(self.procs):
            self.stop(name)

    def pid(self, name):
        return self.procs[name].pid

    # --- the servers ---

    def origin(self):
        """nginx on 127.0.0.1 serving the small, 100 KB and bulk files."""
        www = os.path.join(self.tmp, "www")
        os.makedirs(www, exist_ok=True)
        with open(os.path.join(www, SMALL_FILE), "wb") as f:
            page = b"<html><body>" + b"small page " * 50
            f.write(page[:SMALL_SIZE - 15] + b"</body></html>\n")
        with open(os.path.join(www, MEDIUM_FILE), "wb") as f:
            f.write(os.urandom(100 * 1000))
        port = free_port()
        conf = os.path.join(self.tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
user root;
worker_processes {len(self.plan['origin'])};
daemon off;
pid {self.tmp}/nginx.pid;
error_log {self.tmp}/nginx-error.log error;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path {self.tmp}/nginx-body;
  proxy_temp_path {self.tmp}/nginx-proxy;
  fastcgi_temp_path {self.tmp}/nginx-fastcgi;
  uwsgi_temp_path {self.tmp}/nginx-uwsgi;
  scgi_temp_path {self.tmp}/nginx-scgi;
  types {{ text/html html; application/octet-stream bin; }}
  server {{
    listen 127.0.0.1:{port} reuseport;
    root {www};
  }}
}}
""")
        proc = self._start("nginx", ["nginx", "-c", conf, "-p", self.tmp], self.plan["origin"])
        if not wait_port(port, proc=proc):
            raise RuntimeError("nginx did not start (see nginx.log)")
        self.ports["origin"] = port
        return port

    def upload_sink(self):
        """The origin of the uploads: reads every request body and answers 200."""
        port = free_port()
        here = os.path.dirname(os.path.abspath(__file__))
        proc = self._start("sink", ["/usr/bin/python3", os.path.join(here, "upload_sink.py"), str(port)],
                           self.plan["origin"][:1])
        if not wait_port(port, proc=proc):
            raise RuntimeError("upload sink did not start")
        self.ports["sink"] = port
        return port

    def squid(self):
        port = free_port()
        d = os.path.join(self.tmp, "squid")
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o777)
        conf = os.path.join(d, "squid.conf")
        with open(conf, "w") as f:
            # A plain forward proxy: no disk or memory cache (every request goes
            # to the origin, as with the other proxies), no DNS beyond loopback.
            f.write(f"""
http_port 127.0.0.1:{port}
http_access allow all
cache deny all
cache_mem 8 MB
workers 1
pid_filename {d}/squid.pid
cache_log {d}/cache.log
access_log none
cache_store_log none
coredump_dir {d}
dns_nameservers 127.0.0.1
pinger_enable off
via off
forwarded_for delete
shutdown_lifetime 0 seconds
client_persistent_connections on
server_persistent_connections on
max_filedescriptors 8192
""")
        proc = self._start("squid", ["squid", "-N", "-f", conf], self.plan["proxy"])
        if not wait_port(port, 20, proc=proc):
            raise RuntimeError("squid did not start (see squid.log)")
        self.ports["squid"] = port
        return port

    def tinyproxy(self):
        port = free_port()
        conf = os.path.join(self.tmp, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"""
User root
Group root
Port {port}
Listen 127.0.0.1
Timeout 60
MaxClients 2000
LogFile "{self.tmp}/tinyproxy-own.log"
LogLevel Critical
PidFile "{self.tmp}/tinyproxy.pid"
DisableViaHeader Yes
""")
        proc = self._start("tinyproxy", ["tinyproxy", "-d", "-c", conf], self.plan["proxy"])
        if not wait_port(port, proc=proc):
            raise RuntimeError("tinyproxy did not start (see tinyproxy.log)")
        self.ports["tinyproxy"] = port
        return port

    def relay(self, target_port, name="socat"):
        """socat relay: listen on a port, forward every connection to target."""
        port = free_port()
        proc = self._start(name, ["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,backlog=512,nodelay",
                                  f"TCP:127.0.0.1:{target_port},nodelay"], self.plan["proxy"])
        if not wait_port(port, proc=proc):
            raise RuntimeError("socat did not start")
        self.ports[name] = port
        return port

    def qfpeer(self, name="qfpeer", preload=None):
        port = free_port()
        exe = os.path.join(self.build, "tests/peer/qfpeer")
        proc = self._start(name, [exe, "127.0.0.1", str(port), "bench", "bench"], self.plan["peer"], preload)
        if not wait_port(port, proc=proc):
            raise RuntimeError("%s did not start (see %s.log)" % (name, name))
        self.ports[name] = port
        return port

    def qfproxy(self, tunnel_port, name="qfproxy", preload=None):
        port = free_port()
        exe = os.path.join(self.build, "tunnel/qfproxy")
        db = os.path.join(self.tmp, name + ".db")
        log = os.path.join(self.tmp, name + "-own.log")
        proc = self._start(name, [exe, log, "error", str(port), "127.0.0.1", str(tunnel_port), db, "3",
                                  "bench", "bench"], self.plan["proxy"], preload)
        if not wait_port(port, proc=proc):
            raise RuntimeError("qfproxy did not start (see %s.log)" % name)
        self.ports[name] = port
        return port


def _raise_fd_limit():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 65536) if hard != resource.RLIM_INFINITY else 65536
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))


def rss_kib(pid):
    """Resident memory of a process and all its descendants, in KiB."""
    total = 0
    for p in [pid] + _descendants(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def _descendants(pid):
    out = []
    try:
        children = open(f"/proc/{pid}/task/{pid}/children").read().split()
    except OSError:
        return out
    for c in children:
        out.append(int(c))
        out.extend(_descendants(int(c)))
    return out
