#!/usr/bin/env python3
"""The synchronisation benchmark's driver (started by run-sync-bench.sh).

Ours: kavro-server serves the generated Maildir; kavro-sync synchronises fresh device
roots (initial sync x3 after an untimed warm-up), then with `kavro-sync --push` running
takes 100 new mails renamed into new/ at once (x3) and 200 single mails (push latency).
The anchor: a private dovecot instance and mbsync on the same Maildir (initial x3, +100
x3). Prints one table and exits 1 when a goal is missed.

New mail reaches the server only through the Maildir itself: its file watcher sees the
rename, as it would a delivery agent's.
"""
import atexit
import json
import os
import pwd
import grp
import random
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import time

S = os.environ["KAVRO_BENCH_SCRATCH"]
B = os.environ["KAVRO_BENCH_BINDIR"]
N = int(os.environ.get("KAVRO_BENCH_COUNT", "10000"))
HOME = os.path.join(S, "home")
MAILDIR = os.path.join(HOME, "Maildir")
PROCS = []


def log(text):
    print(text, flush=True)


def start(argv, name):
    out = open(os.path.join(S, name + ".log"), "w")
    p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    PROCS.append(p)
    return p


def stop(p):
    if p.poll() is None:
        os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()


def cleanup():
    for p in reversed(PROCS):
        try:
            stop(p)
        except ProcessLookupError:
            pass
    pidfile = os.path.join(S, "dovecot", "run", "master.pid")
    if os.path.exists(pidfile):
        try:
            os.kill(int(open(pidfile).read().strip()), signal.SIGTERM)
        except (ValueError, ProcessLookupError):
            pass


atexit.register(cleanup)


def run(argv, timeout=3600):
    """Runs to the end; (seconds, exit code, peak RSS in KiB)."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.monotonic() - t0
    err = p.stderr.read().decode(errors="replace")
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        log("  %s exited %d: %s" % (os.path.basename(argv[0]), code, err[-500:]))
    return elapsed, code, usage.ru_maxrss


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def mailgen(dest, count, seed, new=False):
    argv = [os.path.join(B, "kavro-mailgen"), dest, "--count", str(count), "--seed", str(seed)]
    if new:
        argv.append("--new")
    subprocess.run(argv, check=True)


def events(path):
    out = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if line.endswith("\n"):
                    out.append(json.loads(line))
    return out


def wait_until(pred, limit, what):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.005)
    raise SystemExit("run-sync-bench: timed out waiting for " + what)


def median_range(values):
    return statistics.median(values), min(values), max(values)


def chown_tree(path, uid, gid):
    for dirpath, dirnames, filenames in os.walk(path):
        os.chown(dirpath, uid, gid)
        for n in filenames:
            os.chown(os.path.join(dirpath, n), uid, gid)


def rename_in(stage, dest_new):
    """Renames every file of stage/new into dest_new; the monotonic time of the first rename."""
    names = sorted(os.listdir(os.path.join(stage, "new")))
    t = time.monotonic_ns()
    for n in names:
        os.rename(os.path.join(stage, "new", n), os.path.join(dest_new, n))
    return t, len(names)


def main():
    nobody = pwd.getpwnam("nobody")
    nogroup = nobody.pw_gid
    os.makedirs(HOME)
    log("generating %d mails (anchor profile, seed 1) in %s" % (N, MAILDIR))
    mailgen(MAILDIR, N, 1)
    os.makedirs(os.path.join(S, "empty", "cur"))
    os.makedirs(os.path.join(S, "empty", "new"))
    os.makedirs(os.path.join(S, "empty", "tmp"))

    # ----- ours
    with open(os.path.join(S, "pw"), "w") as f:
        f.write("benchpw\n")
    os.chmod(os.path.join(S, "pw"), 0o600)
    with open(os.path.join(S, "server.ini"), "w") as f:
        f.write("[server]\nlisten = 127.0.0.1:0\nstate = %s/server-state\nrescan_interval = 3600\n"
                "[account bench]\nuser = bench@example.org\npassword_file = %s/pw\nmaildir = %s\n"
                "policy.days_back = 3650\n"
                "[account empty]\nuser = empty@example.org\npassword_file = %s/pw\nmaildir = %s/empty\n"
                % (S, S, MAILDIR, S, S))
    server = start([os.path.join(B, "kavro-server"), "--config", os.path.join(S, "server.ini"), "--port-file",
                    os.path.join(S, "port")], "server")
    wait_until(lambda: os.path.exists(os.path.join(S, "port")) and open(os.path.join(S, "port")).read().strip(),
               60, "the server's port")
    port = int(open(os.path.join(S, "port")).read())

    def sync_args(root, user, ev):
        return [os.path.join(B, "kavro-sync"), "--root", root, "--account", "bench", "--server",
                "127.0.0.1:%d" % port, "--user", user, "--password-file", os.path.join(S, "pw"), "--days-back",
                "3650", "--events", ev, "-q"]

    def fresh_root(name):
        root = os.path.join(S, name)
        shutil.rmtree(root, ignore_errors=True)
        subprocess.run([os.path.join(B, "kavro-device"), "create", "--root", root], check=True,
                       stdout=subprocess.DEVNULL)
        return root

    log("ours: warm-up sync")
    root = fresh_root("dev-warm")
    run(sync_args(root, "bench@example.org", os.path.join(S, "warm.jsonl")) + ["--once", "--expect", str(N)])
    ours_rates, ours_peaks = [], []
    for i in range(3):
        root = fresh_root("dev-%d" % i)
        secs, code, peak = run(sync_args(root, "bench@example.org", os.path.join(S, "init%d.jsonl" % i)) +
                               ["--once", "--expect", str(N), "--idle", "30"])
        stored = sum(1 for e in events(os.path.join(S, "init%d.jsonl" % i)) if e["event"] == "stored")
        if code != 0 or stored != N:
            raise SystemExit("run-sync-bench: initial sync %d stored %d of %d (exit %d)" % (i, stored, N, code))
        ours_rates.append(N / secs)
        ours_peaks.append(peak)
        log("  initial sync %d: %.2f s, %.0f mails/s, peak RSS %d KiB" % (i, secs, N / secs, peak))
    journal = sqlite3.connect(os.path.join(root, "messagestore.db")).execute("PRAGMA journal_mode").fetchone()[0]

    # Idle engine: synchronised on an empty Inbox, 5 s after SYNCHRONIZED.
    idle_root = fresh_root("dev-idle")
    ev = os.path.join(S, "idle.jsonl")
    p = start(sync_args(idle_root, "empty@example.org", ev) + ["--push"], "sync-idle")
    wait_until(lambda: any(e["event"] == "status" and e["status"] == 9 for e in events(ev)), 120, "idle sync")
    time.sleep(5)
    idle_kib = int([l for l in open("/proc/%d/status" % p.pid) if l.startswith("VmRSS")][0].split()[1])
    stop(p)

    # Incremental and push latency, on the last synchronised root.
    ev = os.path.join(S, "push.jsonl")
    p = start(sync_args(root, "bench@example.org", ev) + ["--push"], "sync-push")
    wait_until(lambda: any(e["event"] == "status" and e["status"] == 9 for e in events(ev)), 300, "push sync")

    def stored_events():
        return [e for e in events(ev) if e["event"] == "stored"]

    inc = []
    for seed in (9001, 9002, 9003):
        stage = os.path.join(S, "stage-%d" % seed)
        mailgen(stage, 100, seed, new=True)
        before = len(stored_events())
        t, n = rename_in(stage, os.path.join(MAILDIR, "new"))
        got = wait_until(lambda: len(stored_events()) >= before + n and stored_events(), 300, "+100")
        inc.append((got[before + n - 1]["mono_ns"] - t) / 1e9)
        log("  +100 (seed %d): %.3f s" % (seed, inc[-1]))
    rng = random.Random(42)
    lat = []
    for i in range(200):
        stage = os.path.join(S, "single-%d" % i)
        mailgen(stage, 1, 20000 + i, new=True)
        time.sleep(rng.uniform(0.05, 0.15))
        before = len(stored_events())
        t, _ = rename_in(stage, os.path.join(MAILDIR, "new"))
        got = wait_until(lambda: len(stored_events()) > before and stored_events(), 60, "a pushed mail")
        lat.append((got[before]["mono_ns"] - t) / 1e6)
    stop(p)
    stop(server)
    lat.sort()
    p50 = lat[len(lat) // 2]
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]

    # ----- the anchor
    # A fresh copy of the original set (ours added 500 mails into new/ above).
    shutil.rmtree(MAILDIR)
    mailgen(MAILDIR, N, 1)
    chown_tree(HOME, nobody.pw_uid, nogroup)
    dport = free_port()
    d = os.path.join(S, "dovecot")
    os.makedirs(os.path.join(d, "run"))
    os.makedirs(os.path.join(d, "state"))
    with open(os.path.join(d, "passwd"), "w") as f:
        f.write("bench:{PLAIN}benchpw\n")
    with open(os.path.join(d, "dovecot.conf"), "w") as f:
        f.write("""protocols = imap
listen = 127.0.0.1
base_dir = %(d)s/run
state_dir = %(d)s/state
log_path = %(d)s/log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = %(d)s/passwd
}
userdb {
  driver = static
  args = uid=%(uid)d gid=%(gid)d home=%(home)s
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = %(port)d
  }
  inet_listener imaps {
    port = 0
  }
}
""" % {"d": d, "uid": nobody.pw_uid, "gid": nogroup, "home": HOME, "port": dport})
    subprocess.run(["/usr/sbin/dovecot", "-c", os.path.join(d, "dovecot.conf")], check=True)
    def listening():
        try:
            socket.create_connection(("127.0.0.1", dport), 1).close()
            return True
        except OSError:
            return False

    wait_until(listening, 30, "dovecot")
    m = os.path.join(S, "mbsync")
    os.makedirs(os.path.join(m, "state"))
    rc = os.path.join(m, "rc")
    with open(rc, "w") as f:
        f.write("""IMAPAccount bench
Host 127.0.0.1
Port %(port)d
User bench
Pass benchpw
SSLType None
AuthMechs PLAIN

IMAPStore bench-remote
Account bench

MaildirStore bench-local
Path %(m)s/local/
Inbox %(m)s/local/INBOX

Channel inbox
Far :bench-remote:INBOX
Near :bench-local:INBOX
Create Near
Sync All
SyncState %(m)s/state/
""" % {"port": dport, "m": m})

    def fresh_mbsync():
        shutil.rmtree(os.path.join(m, "local"), ignore_errors=True)
        shutil.rmtree(os.path.join(m, "state"), ignore_errors=True)
        os.makedirs(os.path.join(m, "local"))
        os.makedirs(os.path.join(m, "state"))

    log("anchor: warm-up sync")
    fresh_mbsync()
    run(["mbsync", "-q", "-c", rc, "inbox"])
    anchor_rates, anchor_peaks, anchor_inc = [], [], []
    for i in range(3):
        fresh_mbsync()
        secs, code, peak = run(["mbsync", "-q", "-c", rc, "inbox"])
        got = len(os.listdir(os.path.join(m, "local", "INBOX", "cur"))) + \
            len(os.listdir(os.path.join(m, "local", "INBOX", "new")))
        if code != 0 or got != N:
            raise SystemExit("run-sync-bench: mbsync run %d fetched %d of %d (exit %d)" % (i, got, N, code))
        anchor_rates.append(N / secs)
        anchor_peaks.append(peak)
        log("  mbsync initial %d: %.2f s, %.0f mails/s, peak RSS %d KiB" % (i, secs, N / secs, peak))
    for seed in (9001, 9002, 9003):
        stage = os.path.join(S, "astage-%d" % seed)
        mailgen(stage, 100, seed, new=True)
        chown_tree(stage, nobody.pw_uid, nogroup)
        rename_in(stage, os.path.join(MAILDIR, "new"))
        t0 = time.monotonic()
        run(["mbsync", "-q", "-c", rc, "inbox"])
        anchor_inc.append(time.monotonic() - t0)
        log("  mbsync +100 (seed %d): %.3f s" % (seed, anchor_inc[-1]))
    os.kill(int(open(os.path.join(d, "run", "master.pid")).read().strip()), signal.SIGTERM)

    # ----- the table
    rows = []
    o, omin, omax = median_range(ours_rates)
    a = statistics.median(anchor_rates)
    rows.append(("initial sync, mails/s", "%.0f (%.0f-%.0f)" % (o, omin, omax), "%.0f" % a, o / a, ">= 2 x anchor",
                 o >= 2 * a))
    o, omin, omax = median_range(inc)
    a = statistics.median(anchor_inc)
    rows.append(("+100 pushed, s", "%.3f (%.3f-%.3f)" % (o, omin, omax), "%.3f" % a, o / a if a else 0, "<= 0.1 s",
                 o <= 0.1))
    rows.append(("push latency p50, ms", "%.1f" % p50, "-", 0, "<= 50 ms", p50 <= 50))
    rows.append(("push latency p99, ms", "%.1f" % p99, "-", 0, "<= 200 ms", p99 <= 200))
    extra = (max(ours_peaks) - idle_kib) / 1024.0
    rows.append(("memory above idle, MiB", "%.1f (peak %.1f, idle %.1f)" % (extra, max(ours_peaks) / 1024.0,
                                                                          idle_kib / 1024.0),
                 "mbsync peak %.1f" % (max(anchor_peaks) / 1024.0), 0, "<= 16 MiB", extra <= 16))
    log("")
    log("mails: %d; store journal mode: %s (every acknowledged mail committed before its ACK)" % (N, journal))
    log("%-26s %-34s %-20s %-7s %-14s %s" % ("measure", "ours median (min-max)", "anchor", "ratio", "goal", "result"))
    missed = 0
    for name, ours, anchor, ratio, goal, ok in rows:
        log("%-26s %-34s %-20s %-7s %-14s %s" % (name, ours, anchor, ("%.2f" % ratio) if ratio else "-", goal,
                                                  "met" if ok else "MISSED"))
        missed += not ok
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
