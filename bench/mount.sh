#!/usr/bin/env bash
# kv against sshfs on the same sshd on 127.0.0.1, in one run, each figure the
# median of 3: sequential write (fsync) and read of a 512 MiB file (dd
# bs=1M), ls -l of a small directory while a 1 GiB read runs (p50 and p99 of
# 40 listings, of one directory and of 40 not listed before) and of 40 not
# listed before while a 1 GiB write runs, 4 parallel
# readers of 128 MiB each (with one connection and with max_conns=4 on both
# sides), find + stat of 2000 files in 50 directories (warm and on a first
# walk), a tar of 2000 small files extracted into the mount, git
# status in a 3000-file clone; prints each time and the ratio kv/sshfs, CPU
# seconds per GiB of a 512 MiB write and read (kv's process against sshfs's
# plus its ssh), and kv's peak resident memory. Writes go to one file,
# rewritten every run, so the disk holds about 1 GiB at most.
# KV_BIN picks another build of kv (to compare before and after a change),
# KV_OPTS adds mount options of kv's (";metadata_channel=no"),
# ROWS=listing races only the ls -l rows (ROWS=listing-write only those
# during a write), and ROWS=transfer only the
# loopback write and read with their CPU and memory rows.
# RTT_MS=20 puts a delaying relay of that round trip in front of the server
# and races 128 MiB reads and writes and the find + stat (warm and first
# walk) instead; RUNS sets the runs per figure (3). Needs root (sshd
# logins), FUSE and sshfs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${KV_BIN:-$ROOT/build/bin}
[ "$(id -u)" = 0 ] || { echo "bench/mount.sh: needs root"; exit 0; }
command -v sshfs >/dev/null || { echo "bench/mount.sh: needs sshfs"; exit 0; }
W=$(mktemp -d /tmp/kv-bench.XXXXXX)
cleanup() {
  "$BIN/kv" unmount "$W/kv" 2>/dev/null || true
  "$BIN/kv" unmount "$W/kv4" 2>/dev/null || true
  fusermount3 -u "$W/sshfs" 2>/dev/null || true
  fusermount3 -u "$W/sshfs4" 2>/dev/null || true
  [ -n "${RELAY:-}" ] && kill "$RELAY" 2>/dev/null || true
  tests/peers/sshd.sh stop "$W/server" 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$W/served" "$W/kv" "$W/sshfs" "$W/kv4" "$W/sshfs4" "$W/home/.kvpsftp" "$W/server"
. bench/server_setup.sh
bench_start_server "$W"
RTT_MS=${RTT_MS:-0}
RUNS=${RUNS:-3}
if [ "$RTT_MS" != 0 ]; then
  SERVER_PORT=$PORT
  PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  /usr/bin/python3 bench/delay_relay.py "$PORT" "$SERVER_PORT" "$RTT_MS" &
  RELAY=$!
  sleep 0.5
  # The known-hosts line names the port the client dials.
  sed -i "s/@$SERVER_PORT:/@$PORT:/" "$W/home/.kvpsftp/sshhostkeys"
  echo "through a relay adding ${RTT_MS} ms of round trip"
fi
mount_both() {  # KV-MOUNT SSHFS-MOUNT [KV-OPTIONS [SSHFS-OPTIONS...]]
  local kv=$1 sf=$2 opts=${3:-}
  shift 3 2>/dev/null || shift $#
  HOME=$W/home SFTP_PM_POPUP_DISABLE=1 "$BIN/kv" mount sftp "$W/$kv" "root@127.0.0.1:$PORT;directory=$W/served;keyfile=$W/id.ppk${KV_OPTS:-}$opts" w
  sshfs -p "$PORT" -o IdentityFile="$W/id_rsa" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "$@" \
    "root@127.0.0.1:$W/served" "$W/$sf"
}
mount_both kv sshfs

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); awk -v a="$s" -v b="$e" 'BEGIN { print b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }
row() {  # NAME KV SSHFS
  printf '%-36s kv %8.3f   sshfs %8.3f   kv/sshfs %5.2f\n' "$1" "$2" "$3" "$(awk -v a="$2" -v b="$3" 'BEGIN { print a / b }')"
}
race() {  # NAME COMMAND-WITH-@MNT@ [SETUP] (seconds, median of RUNS; SETUP runs before each run's pair;
         # @RUN@ in either is the run's number, @M@ in the command the mount's name;
         # PAIR names the two mounts raced, "kv sshfs" unless set)
  local name=$1 cmd=$2 setup=${3:-} m t k=() s=() run c
  for run in $(seq "$RUNS"); do
    [ -z "$setup" ] || eval "${setup//@RUN@/$run}"
    for m in ${PAIR:-kv sshfs}; do
      drop_caches
      c=${cmd//@MNT@/$W/$m}; c=${c//@RUN@/$run}
      t=$(seconds bash -c "${c//@M@/$m}")
      if [ "${m#kv}" != "$m" ]; then k+=("$t"); else s+=("$t"); fi
    done
  done
  row "$name (s)" "$(printf '%s\n' "${k[@]}" | median)" "$(printf '%s\n' "${s[@]}" | median)"
}
# ls -l latencies in ms while a 1 GiB read (or, with WRITE set, a 1 GiB
# write) of the same mount runs: "p50 p99". With a FIRST number, each listing
# is of its own directory fresh<FIRST + i>, which neither cache holds yet.
ls_during_read() {  # MNT [FIRST]
  local mnt=$1 first=${2:-} i s e dir
  if [ -n "${WRITE:-}" ]; then
    dd if=/dev/zero of="$mnt/during.w" bs=1M count=1024 2>/dev/null &
  else
    dd if="$mnt/huge.bin" of=/dev/null bs=1M 2>/dev/null &
  fi
  local reader=$!
  sleep 0.5
  for i in $(seq 40); do
    dir=$mnt/small; [ -z "$first" ] || dir=$mnt/${FRESH:-fresh}$((first + i))
    s=$(date +%s%N); ls -l "$dir" >/dev/null; e=$(date +%s%N)
    echo $(( (e - s) / 1000 ))
    sleep 0.02
  done | sort -n | awk '{ v[NR] = $1 } END { printf "%.3f %.3f\n", v[int(NR * 0.5)] / 1000, v[int(NR * 0.99)] / 1000 }'
  kill $reader 2>/dev/null || true
  wait $reader 2>/dev/null || true
}

# The listing rows, the runs of the two mounts taken in turn, with the load
# average before and after.
listing_rows() {
  local run m first=0
  truncate -s 1G "$W/served/huge.bin"
  mkdir -p "$W/served/small" && for i in $(seq 20); do echo $i > "$W/served/small/f$i"; done
  for d in $(seq 240); do mkdir -p "$W/served/fresh$d"; for i in $(seq 20); do echo $i > "$W/served/fresh$d/f$i"; done; done
  echo "load before the listing rows: $(cut -d' ' -f1-3 /proc/loadavg)"
  rm -f "$W"/ls.*
  for run in $(seq "$RUNS"); do
    for m in kv sshfs; do ls_during_read "$W/$m" >> "$W/ls.$m"; done
  done
  row "ls -l during a 1 GiB read, p50 (ms)" "$(awk '{print $1}' "$W/ls.kv" | median)" "$(awk '{print $1}' "$W/ls.sshfs" | median)"
  row "ls -l during a 1 GiB read, p99 (ms)" "$(awk '{print $2}' "$W/ls.kv" | median)" "$(awk '{print $2}' "$W/ls.sshfs" | median)"
  # The same with directories listed for the first time: the listing waits
  # at the server behind the reads in flight unless it has a channel of its own.
  rm -f "$W"/ls.*
  for run in $(seq "$RUNS"); do
    for m in kv sshfs; do ls_during_read "$W/$m" $first >> "$W/ls.$m"; first=$((first + 40)); done
  done
  row "ls -l, new directory, 1 GiB read, p50" "$(awk '{print $1}' "$W/ls.kv" | median)" "$(awk '{print $1}' "$W/ls.sshfs" | median)"
  row "ls -l, new directory, 1 GiB read, p99" "$(awk '{print $2}' "$W/ls.kv" | median)" "$(awk '{print $2}' "$W/ls.sshfs" | median)"
  listing_write_rows
  echo "load after the listing rows: $(cut -d' ' -f1-3 /proc/loadavg)"
}
# ls -l of directories not listed before during a write: the listing's
# requests go out behind the write's data queued for the socket unless the
# channels share it fairly.
listing_write_rows() {
  local run m first=0 d
  for d in $(seq $((RUNS * 80))); do
    mkdir -p "$W/served/wfresh$d"; for i in $(seq 20); do echo $i > "$W/served/wfresh$d/f$i"; done
  done
  rm -f "$W"/ls.*
  for run in $(seq "$RUNS"); do
    for m in kv sshfs; do
      WRITE=1 FRESH=wfresh ls_during_read "$W/$m" $first >> "$W/ls.$m"; first=$((first + 40))
      rm -f "$W/served/during.w"
    done
  done
  row "ls -l, new directory, 1 GiB write, p50" "$(awk '{print $1}' "$W/ls.kv" | median)" "$(awk '{print $1}' "$W/ls.sshfs" | median)"
  row "ls -l, new directory, 1 GiB write, p99" "$(awk '{print $2}' "$W/ls.kv" | median)" "$(awk '{print $2}' "$W/ls.sshfs" | median)"
}
make_tree() {  # [NAME]
  local t=${1:-tree}
  for d in $(seq 50); do mkdir -p "$W/served/$t/d$d"; for i in $(seq 40); do echo $i > "$W/served/$t/d$d/f$i"; done; done
}
# A first (cold) walk: every run walks a tree neither mount has seen yet.
race_first_walk() {  # NAME
  race "$1" "find @MNT@/cold@RUN@ -type f -exec stat -c %s {} + | wc -l" "make_tree cold@RUN@"
}
# git status in a clone of 3000 files in 150 directories, one clone per
# mount (each mount's index holds its own inode numbers), refreshed once
# through its mount; timed after the caches' 20 s have run out.
race_git_status() {
  /usr/bin/python3 - "$W/served/repo.kv" <<'PYEOF'
import os, sys
root = sys.argv[1]
for d in range(150):
    p = f"{root}/src/m{d // 10}/p{d}"
    os.makedirs(p)
    for f in range(20):
        open(f"{p}/file{f}.c", "w").write("int x%d_%d;\n" % (d, f))
PYEOF
  git -C "$W/served/repo.kv" init -q && git -C "$W/served/repo.kv" add -A &&
    git -C "$W/served/repo.kv" -c user.email=b@e -c user.name=bench commit -qm tree
  cp -a "$W/served/repo.kv" "$W/served/repo.sshfs"
  for m in kv sshfs; do git -C "$W/$m/repo.$m" status >/dev/null; done
  race "git status, 3000 files, caches expired" "git -C @MNT@/repo.@M@ status" "sleep 21"
}
if [ "${ROWS:-all}" = listing-write ]; then
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  listing_write_rows
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
if [ "${ROWS:-all}" = listing ]; then
  listing_rows
  exit 0
fi
if [ "$RTT_MS" != 0 ]; then
  head -c $((128 << 20)) /dev/urandom > "$W/big.src"
  race "write 128 MiB, ${RTT_MS} ms (dd, fsync)" "dd if=$W/big.src of=@MNT@/big.w bs=1M conv=fsync"
  ln "$W/big.src" "$W/served/big.bin"
  race "read 128 MiB, ${RTT_MS} ms (dd bs=1M)" "dd if=@MNT@/big.bin of=/dev/null bs=1M"
  race_first_walk "find + stat 2000 files, ${RTT_MS} ms, first walk"
  make_tree
  race "find + stat 2000 files, ${RTT_MS} ms" "find @MNT@/tree -type f -exec stat -c %s {} + | wc -l"
  exit 0
fi
head -c $((512 << 20)) /dev/urandom > "$W/big.src"
KVPID=$(pgrep -f "$W/kv" | head -1)
( peak=0; while kill -0 "$KVPID" 2>/dev/null; do
    r=$(awk '/VmRSS/ {print $2}' /proc/$KVPID/status 2>/dev/null || echo 0); [ "${r:-0}" -gt $peak ] && peak=$r
    echo $peak > "$W/peak"; sleep 0.1; done ) &
WATCH=$!
race "write 512 MiB (dd bs=1M, fsync)" "dd if=$W/big.src of=@MNT@/big.w bs=1M conv=fsync"
ln "$W/big.src" "$W/served/big.bin"
race "read 512 MiB (dd bs=1M)" "dd if=@MNT@/big.bin of=/dev/null bs=1M"

[ "${ROWS:-all}" = transfer ] || listing_rows
# CPU seconds (user + system) of the processes, summed.
cpu_of() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{ print $14 + $15 }' /proc/$p/stat))); done
  awk -v t=$t -v hz="$(getconf CLK_TCK)" 'BEGIN { print t / hz }'; }
SSHFSPID=$(pgrep -f "^sshfs .*$W/sshfs" | head -1)
# sshfs's ssh outlives the fork into the background, so it is found by its key.
SSHPIDS="$SSHFSPID $(pgrep -f "^ssh .*IdentityFile=$W/id_rsa" | tr '\n' ' ')"
cpu_per_gib() {  # NAME COMMAND-WITH-@MNT@
  local a b k s
  drop_caches; a=$(cpu_of $KVPID); bash -c "${2//@MNT@/$W/kv}" >/dev/null 2>&1; b=$(cpu_of $KVPID)
  k=$(awk -v a="$a" -v b="$b" 'BEGIN { print (b - a) * 2 }')
  drop_caches; a=$(cpu_of $SSHPIDS); bash -c "${2//@MNT@/$W/sshfs}" >/dev/null 2>&1; b=$(cpu_of $SSHPIDS)
  s=$(awk -v a="$a" -v b="$b" 'BEGIN { print (b - a) * 2 }')
  row "$1" "$k" "$s"
}
cpu_per_gib "CPU s/GiB, write 512 MiB" "dd if=$W/big.src of=@MNT@/big.w bs=1M conv=fsync"
cpu_per_gib "CPU s/GiB, read 512 MiB" "dd if=@MNT@/big.bin of=/dev/null bs=1M"
kill $WATCH 2>/dev/null || true
echo "kv peak resident memory during the runs: $(( $(cat "$W/peak" 2>/dev/null || echo 0) / 1024 )) MB"
[ "${ROWS:-all}" = all ] || exit 0

# Four readers of a quarter of the file each, at once: over one connection,
# then over four on both sides (mounted only now, so the process look-ups
# above see one kv and one sshfs).
PARALLEL='for i in 0 1 2 3; do dd if=@MNT@/big.bin of=/dev/null bs=1M skip=$((i * 128)) count=128 & done; wait'
race "4 parallel readers x 128 MiB" "$PARALLEL"
mount_both kv4 sshfs4 ";max_conns=4" -o max_conns=4
PAIR="kv4 sshfs4" race "4 parallel readers x 128 MiB, max_conns=4" "$PARALLEL"
"$BIN/kv" unmount "$W/kv4"
fusermount3 -u "$W/sshfs4"

make_tree
race "find + stat of 2000 files in 50 dirs" "find @MNT@/tree -type f -exec stat -c %s {} + | wc -l"
mkdir -p "$W/tarsrc/t" && ( cd "$W/tarsrc/t" && for i in $(seq 2000); do echo "$i" > s$i; done ) && tar cf "$W/small.tar" -C "$W/tarsrc" t
race "tar x of 2000 small files" "mkdir -p @MNT@/x\$\$ && tar xf $W/small.tar -C @MNT@/x\$\$"
race_first_walk "find + stat of 2000 files, first walk"
race_git_status
