#!/usr/bin/python3
"""Mail clients for the end-to-end test of the proxy's POP3 and SMTP ports.

Each subcommand talks to 127.0.0.1 (the proxy) and exits 0 when what it got
matches what the mail server holds or received, byte for byte.

  pop3 MAILDIR USER PASS        poplib: LIST, UIDL, TOP, RETR, DELE, QUIT
  mpop MAILDIR USER PASS WORK   mpop retrieval into WORK/out (kept on server)
  smtp MESSAGE SINKDIR          smtplib: EHLO, MAIL, RCPT, DATA
  swaks MESSAGE SINKDIR DIRECT  swaks --data MESSAGE, straight to DIRECT and
                                through the proxy
  fail-pop3 ADDRESS             the proxy's failure line for POP3
  fail-smtp ADDRESS             the proxy's failure line for SMTP
  loop COUNT USER PASS          COUNT short POP3 and SMTP sessions in a row
"""
import glob
import os
import poplib
import smtplib
import socket
import subprocess
import sys
import time

HOST = "127.0.0.1"


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def maildir_messages(maildir):
    files = sorted(glob.glob(os.path.join(maildir, "cur", "*")) +
                   glob.glob(os.path.join(maildir, "new", "*")))
    return [crlf(open(f, "rb").read()) for f in files]


def cmd_pop3(maildir, user, password):
    expected = maildir_messages(maildir)
    p = poplib.POP3(HOST, 110, timeout=30)
    p.user(user)
    p.pass_(password)
    count, size = p.stat()
    if count != len(expected):
        fail("STAT %d messages, maildir %d" % (count, len(expected)))
    resp, listing, _ = p.list()
    if len(listing) != count:
        fail("LIST gave %d lines" % len(listing))
    resp, uidls, _ = p.uidl()
    if len(uidls) != count:
        fail("UIDL gave %d lines" % len(uidls))
    # Sizes from LIST, by message number.
    sizes = {int(l.split()[0]): int(l.split()[1]) for l in listing}
    # The server's order is its own; match every retrieved message to a file.
    remaining = list(expected)
    for n in range(1, count + 1):
        resp, lines, octets = p.top(n, 3)
        head = b"\r\n".join(lines)
        if not any(m.startswith(head.split(b"\r\n\r\n")[0]) for m in remaining):
            fail("TOP %d does not begin any message" % n)
        resp, lines, octets = p.retr(n)
        got = b"\r\n".join(lines) + b"\r\n"
        if got not in remaining:
            fail("RETR %d (%d bytes) matches no message" % (n, len(got)))
        remaining.remove(got)
        if sizes[n] != len(got):
            fail("LIST size %d, message %d" % (sizes[n], len(got)))
        # A single-line reply right after a message keeps replies in step.
        p.noop()
    p.dele(count)
    p.rset()  # the test keeps the mailbox for the next client
    p.quit()
    print("pop3 ok: %d messages" % count)


def cmd_mpop(maildir, user, password, work):
    expected = maildir_messages(maildir)
    out = os.path.join(work, "mpop-out")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    conf = os.path.join(work, "mpoprc")
    with open(conf, "w") as f:
        f.write("defaults\ntls off\n\naccount e2e\nhost %s\nport 110\nuser %s\n"
                "password %s\nauth user\nkeep on\nuidls_file %s/mpop-uidls\n"
                "delivery maildir %s\n" % (HOST, user, password, work, out))
    os.chmod(conf, 0o600)
    r = subprocess.run(["mpop", "-C", conf, "-a", "-Q"], capture_output=True, timeout=120)
    if r.returncode != 0:
        fail("mpop: %s %s" % (r.stdout, r.stderr))
    got = maildir_messages(out)
    if len(got) != len(expected):
        fail("mpop delivered %d of %d" % (len(got), len(expected)))
    for m in got:
        if not any(m.endswith(e) for e in expected):
            fail("mpop delivered a message (%d bytes) that matches none" % len(m))
    print("mpop ok: %d messages" % len(got))


def sink_messages(sinkdir):
    return [open(f, "rb").read() for f in sorted(glob.glob(os.path.join(sinkdir, "*.eml")))]


def wait_sink(sinkdir, count):
    for _ in range(200):
        if len(sink_messages(sinkdir)) >= count:
            return sink_messages(sinkdir)
        time.sleep(0.05)
    return sink_messages(sinkdir)


def cmd_smtp(message, sinkdir):
    data = crlf(open(message, "rb").read())
    before = len(sink_messages(sinkdir))
    s = smtplib.SMTP(HOST, 25, timeout=30)
    s.ehlo("client.test")
    s.sendmail("alice@test", ["bob@test", "carol@test"], data)
    s.quit()
    got = wait_sink(sinkdir, before + 1)
    if len(got) != before + 1:
        fail("the sink holds %d messages" % len(got))
    if got[-1] != data:
        fail("smtplib: the sink got %d bytes, sent %d" % (len(got[-1]), len(data)))
    print("smtp ok: %d bytes" % len(data))


def swaks(server, message):
    r = subprocess.run(["swaks", "--server", server, "--port", "25", "--from", "alice@test",
                        "--to", "bob@test", "--helo", "client.test", "--data", message,
                        "--suppress-data"], capture_output=True, timeout=120)
    if r.returncode != 0:
        fail("swaks: %s" % r.stdout[-2000:])


def cmd_swaks(message, sinkdir, direct):
    # swaks frames the file in its own way: what it delivers straight to the
    # server is what it must deliver through the proxy.
    before = len(sink_messages(sinkdir))
    swaks(direct, message)
    swaks(HOST, message)
    got = wait_sink(sinkdir, before + 2)
    if len(got) != before + 2:
        fail("the sink holds %d messages" % len(got))
    if got[-1] != got[-2]:
        fail("swaks: the sink got %d bytes through the proxy, %d directly" %
             (len(got[-1]), len(got[-2])))
    print("swaks ok: %d bytes" % len(got[-1]))


def read_line(sock):
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = sock.recv(512)
        if not chunk:
            break
        data += chunk
    return data


def cmd_fail(port, expected):
    s = socket.create_connection((HOST, port), timeout=60)
    line = read_line(s)
    rest = s.recv(100)  # the proxy closes after the line
    s.close()
    if line != expected.encode() or rest != b"":
        fail("got %r then %r" % (line, rest))
    print("failure line ok: %r" % line)


def cmd_loop(count, user, password):
    for i in range(count):
        if i % 2 == 0:
            p = poplib.POP3(HOST, 110, timeout=30)
            p.user(user)
            p.pass_(password)
            p.stat()
            p.quit()
        else:
            s = smtplib.SMTP(HOST, 25, timeout=30)
            s.ehlo("client.test")
            s.noop()
            s.quit()
    print("loop ok: %d sessions" % count)


def main(argv):
    if len(argv) < 2:
        fail(__doc__)
    c = argv[1]
    if c == "pop3":
        cmd_pop3(argv[2], argv[3], argv[4])
    elif c == "mpop":
        cmd_mpop(argv[2], argv[3], argv[4], argv[5])
    elif c == "smtp":
        cmd_smtp(argv[2], argv[3])
    elif c == "swaks":
        cmd_swaks(argv[2], argv[3], argv[4])
    elif c == "fail-pop3":
        cmd_fail(110, "-ERR Failed to connect to POP3 server at %s:110\r\n" % argv[2])
    elif c == "fail-smtp":
        cmd_fail(25, "554 Failed to connect to SMTP server at %s:25\r\n" % argv[2])
    elif c == "loop":
        cmd_loop(int(argv[2]), argv[3], argv[4])
    else:
        fail("unknown command " + c)


if __name__ == "__main__":
    main(sys.argv)
