#!/usr/bin/env bash
# Soak of a kv mount under connection faults: 16 readers and 16 writers run
# through one mount of a throwaway sshd on 127.0.0.1 while the connection is
# cut every DROP_EVERY seconds (30: the session's sshd processes killed) and
# the server frozen every FREEZE_EVERY seconds (300: the session stopped for
# FREEZE_FOR = 6 s, longer than the mount's keepalive=1 x (2 + 1), then
# killed). Readers check every file they read against its digest; writers
# fsync after each chunk and, on EIO (the only error the fault table allows,
# for writes unanswered when a connection ended), check that the server's
# file holds every byte an fsync reported written. kv's resident memory and
# open descriptors are sampled every 10 s and printed as a table (start, 1,
# 5, 10, 20 and 30 minutes, the end) with the machine's load and kv's peak,
# and the average of each 5 minutes.
# DURATION (1800 s) bounds the run; prints the figures and exits 1 when data
# did not match or an error the table does not allow was seen. Not a ctest:
# `./run bench` runs it (30 minutes), or by hand, e.g.
#   nice -n 19 bench/soak.sh            DURATION=120 bench/soak.sh
# Needs root (sshd logins) and FUSE.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${KV_BIN:-$ROOT/build/bin}
DURATION=${DURATION:-1800}
DROP_EVERY=${DROP_EVERY:-30}
FREEZE_EVERY=${FREEZE_EVERY:-300}
FREEZE_FOR=${FREEZE_FOR:-6}
[ "$(id -u)" = 0 ] || { echo "bench/soak.sh: needs root"; exit 0; }
W=$(mktemp -d /tmp/kv-soak.XXXXXX)
cleanup() {
  "$BIN/kv" unmount "$W/mnt" 2>/dev/null || true
  tests/peers/sshd.sh stop "$W/server" 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$W/served" "$W/mnt" "$W/home/.kvpsftp" "$W/server"
. bench/server_setup.sh
bench_start_server "$W"
HOME=$W/home RMTS_LOG=$W/kvpsftp.log SFTP_PM_POPUP_DISABLE=1 "$BIN/kv" mount sftp "$W/mnt" \
  "root@127.0.0.1:$PORT;directory=$W/served;keyfile=$W/id.ppk;timeout=5;keepalive=1;keepalive_max=2" w
KV_PID=$("$BIN/kv" list --json | /usr/bin/python3 -c '
import json, sys
for m in json.load(sys.stdin):
    if m["mount"] == sys.argv[1]: print(m["pid"])' "$W/mnt")
echo "soak: kv pid $KV_PID, ${DURATION}s, drop every ${DROP_EVERY}s, freeze every ${FREEZE_EVERY}s for ${FREEZE_FOR}s"

set +e
/usr/bin/python3 - "$W" "$KV_PID" "$DURATION" "$DROP_EVERY" "$FREEZE_EVERY" "$FREEZE_FOR" <<'PYEOF'
import errno, hashlib, os, random, subprocess, sys, threading, time

work, kv_pid, duration, drop_every, freeze_every, freeze_for = sys.argv[1], int(sys.argv[2]), *map(float, sys.argv[3:])
served, mnt = work + "/served", work + "/mnt"
listener = int(open(work + "/server/sshd.pid").read())
stop_at = time.time() + duration
lock = threading.Lock()
stats = {"reads": 0, "read_bytes": 0, "writes": 0, "write_bytes": 0, "eio_writes": 0,
         "drops": 0, "freezes": 0, "mismatches": 0, "bad_errors": 0}
errors = {}  # (operation, errno name, allowed) -> count
problems = []

def note(key, n=1):
    with lock:
        stats[key] += n

def error(op, err, allowed):
    with lock:
        key = (op, errno.errorcode.get(err, str(err)), allowed)
        errors[key] = errors.get(key, 0) + 1
        if not allowed:
            stats["bad_errors"] += 1

def problem(text):
    with lock:
        problems.append("%7.1fs %s" % (time.time() - (stop_at - duration), text))

def pattern(seed, n):
    out, x = bytearray(), hashlib.sha256(seed.encode()).digest()
    while len(out) < n:
        x = hashlib.sha256(x).digest()
        out += x * 64
    return bytes(out[:n])

# Files the readers read: sizes from 64 KiB to 8 MiB.
sources = []
for i in range(12):
    data = pattern("source%d" % i, random.Random(i).choice([65536, 1 << 20, 3 << 20, 8 << 20]))
    with open("%s/src%d" % (served, i), "wb") as f:
        f.write(data)
    sources.append(("src%d" % i, hashlib.sha256(data).hexdigest(), len(data)))

def reader(k):
    rnd = random.Random(1000 + k)
    while time.time() < stop_at:
        name, digest, size = rnd.choice(sources)
        try:
            with open("%s/%s" % (mnt, name), "rb", buffering=0) as f:
                h, got = hashlib.sha256(), 0
                while True:
                    b = f.read(rnd.choice([4096, 65536, 131072, 1 << 20]))
                    if not b:
                        break
                    h.update(b)
                    got += len(b)
                    time.sleep(rnd.random() * 0.01)
            note("reads")
            note("read_bytes", got)
            if got != size or h.hexdigest() != digest:
                note("mismatches")
                problem("reader %d: %s read %d bytes, data differs" % (k, name, got))
        except OSError as e:
            error("read", e.errno, False)
            problem("reader %d: %s: %s" % (k, name, os.strerror(e.errno)))
        time.sleep(0.05)

CHUNK = 256 * 1024
def writer(k):
    rnd = random.Random(2000 + k)
    n = 0
    while time.time() < stop_at:
        n += 1
        name = "w%d-%d" % (k, n)
        chunks = rnd.randint(1, 16)
        data = pattern(name, chunks * CHUNK)
        acked = 0  # bytes an fsync reported on the server
        failed = None
        try:
            fd = os.open("%s/%s" % (mnt, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        except OSError as e:
            error("open for writing", e.errno, False)
            problem("writer %d: open %s: %s" % (k, name, os.strerror(e.errno)))
            time.sleep(0.2)
            continue
        try:
            for c in range(chunks):
                os.write(fd, data[c * CHUNK:(c + 1) * CHUNK])
                os.fsync(fd)
                acked = (c + 1) * CHUNK
        except OSError as e:
            failed = e.errno
        try:
            os.close(fd)
        except OSError as e:
            failed = failed or e.errno
        if failed is not None:
            error("write, fsync or close", failed, failed == errno.EIO)
        if failed is not None and failed != errno.EIO:
            problem("writer %d: %s: %s" % (k, name, os.strerror(failed)))
        held = open("%s/%s" % (served, name), "rb").read()
        if failed is None:
            note("writes")
            note("write_bytes", len(data))
            if held != data:
                note("mismatches")
                problem("writer %d: %s holds %d bytes, not what was written" % (k, name, len(held)))
        else:
            note("eio_writes")
            # Everything fsync confirmed is there; nothing but what was sent.
            if held[:acked] != data[:acked] or data[:len(held)] != held:
                note("mismatches")
                problem("writer %d: %s after EIO holds %d bytes, %d confirmed, data differs"
                        % (k, name, len(held), acked))
        os.unlink("%s/%s" % (served, name))
        time.sleep(0.05)

def sessions():
    out = subprocess.run(["pgrep", "-P", str(listener)], capture_output=True, text=True).stdout.split()
    pids = list(out)
    for c in out:
        pids += subprocess.run(["pgrep", "-P", c], capture_output=True, text=True).stdout.split()
    return [int(p) for p in pids]

def signal_all(pids, sig):
    for p in pids:
        try:
            os.kill(p, sig)
        except ProcessLookupError:
            pass

def faults():
    start = time.time()
    next_drop, next_freeze = start + drop_every, start + freeze_every
    while time.time() < stop_at:
        now = time.time()
        if now >= next_freeze:
            pids = sessions()
            signal_all(pids, 19)  # SIGSTOP
            note("freezes")
            time.sleep(freeze_for)
            signal_all(pids, 9)
            next_freeze += freeze_every
            next_drop = max(next_drop, time.time() + 5)
        elif now >= next_drop:
            signal_all(sessions(), 9)
            note("drops")
            next_drop += drop_every
        time.sleep(0.2)

samples = []
peak = [0]
def sample():
    rss = 0
    for line in open("/proc/%d/status" % kv_pid):
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
        elif line.startswith("VmHWM:"):
            peak[0] = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % kv_pid))
    samples.append((time.time() - (stop_at - duration), rss, fds, os.getloadavg()[0]))

threads = [threading.Thread(target=reader, args=(k,)) for k in range(16)]
threads += [threading.Thread(target=writer, args=(k,)) for k in range(16)]
threads.append(threading.Thread(target=faults))
for t in threads:
    t.start()
while time.time() < stop_at:
    sample()
    time.sleep(10)
for t in threads:
    t.join()
sample()

print("soak: %(drops)d drops, %(freezes)d freezes" % stats)
print("soak: %d files read (%.1f MiB), all checked against their digests" % (stats["reads"], stats["read_bytes"] / 2**20))
print("soak: %d files written (%.1f MiB) and checked on the server; %d more ended in EIO, their confirmed bytes checked"
      % (stats["writes"], stats["write_bytes"] / 2**20, stats["eio_writes"]))
for (op, name, allowed), n in sorted(errors.items()):
    print("soak: error %s on %s: %d (%s)" % (name, op, n, "the table allows it" if allowed else "NOT allowed"))
print("soak: %(mismatches)d data mismatches, %(bad_errors)d errors the table does not allow" % stats)
warm = [s for s in samples if s[0] >= 60] or samples
print("soak: kv RSS KiB first %d, after 60 s %d, min %d, max %d, last %d; peak (VmHWM) %d"
      % (samples[0][1], warm[0][1], min(s[1] for s in warm), max(s[1] for s in warm), samples[-1][1], peak[0]))
print("soak: kv descriptors first %d, min %d, max %d, last %d"
      % (samples[0][2], min(s[2] for s in samples), max(s[2] for s in samples), samples[-1][2]))
# The samples nearest the start and 1, 5, 10, 20 and 30 minutes, and the last.
marks = [m * 60 for m in (0, 1, 5, 10, 20, 30) if m * 60 <= duration]
rows = [min(samples, key=lambda s: abs(s[0] - m)) for m in marks] + [samples[-1]]
print("soak: | t (s) | RSS (KiB) | descriptors | load |")
for t, rss, fds, load in sorted(set(rows)):
    print("soak: | %d | %d | %d | %.0f |" % (t, rss, fds, load))
# Averages of each 5 minutes: a resident size that only follows the load
# stays level from one to the next; one that creeps shows here.
averages = []
for k in range(int(duration // 300)):
    part = [s[1] for s in samples if 300 * k <= s[0] < 300 * (k + 1)]
    if part:
        averages.append("%d" % (sum(part) / len(part)))
if averages:
    print("soak: kv RSS KiB 5-minute averages " + ", ".join(averages))
for p in problems[:40]:
    print("soak: " + p)
sys.exit(1 if stats["mismatches"] or stats["bad_errors"] else 0)
PYEOF
status=$?
# The plug-in's log of a failed run, for what went wrong.
[ $status = 0 ] || { cp "$W/kvpsftp.log" "$W.log" && echo "soak: the plug-in's log is kept in $W.log"; }
exit $status
