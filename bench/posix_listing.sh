#!/usr/bin/env bash
# kv against sshfs on the same sshd on 127.0.0.1, in one run, each figure the
# median of RUNS (3): ls -f | wc -l of a 50000-entry directory, find | xargs
# stat over 20000 files in 500 directories, and a copy of a 1 GiB file inside
# the mount with cp --reflink=auto (copy_file_range: server-side on kv),
# beside a local cp of the same file on the server's disk. Goals: listing and
# find+stat kv <= sshfs; the copy <= 2x local and >= 5x faster than sshfs.
# KV_BIN picks another build of kv. Needs root (sshd logins), FUSE and sshfs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${KV_BIN:-$ROOT/build/bin}
[ "$(id -u)" = 0 ] || { echo "bench/posix_listing.sh: needs root"; exit 0; }
command -v sshfs >/dev/null || { echo "bench/posix_listing.sh: needs sshfs"; exit 0; }
RUNS=${RUNS:-3}
COPY_MB=${COPY_MB:-1024}
W=$(mktemp -d /tmp/kv-bench-posix.XXXXXX)
cleanup() {
  "$BIN/kv" unmount "$W/kv" 2>/dev/null || true
  fusermount3 -u "$W/sshfs" 2>/dev/null || true
  tests/peers/sshd.sh stop "$W/server" 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$W/served" "$W/kv" "$W/sshfs" "$W/home/.kvpsftp" "$W/server"
. bench/server_setup.sh
bench_start_server "$W"
HOME=$W/home SFTP_PM_POPUP_DISABLE=1 "$BIN/kv" mount sftp "$W/kv" "root@127.0.0.1:$PORT;directory=$W/served;keyfile=$W/id.ppk" w
sshfs -p "$PORT" -o IdentityFile="$W/id_rsa" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
  "root@127.0.0.1:$W/served" "$W/sshfs"

/usr/bin/python3 - "$W/served" <<'PYEOF'
import os, sys
root = sys.argv[1]
os.makedirs(f"{root}/flat")
for i in range(50000):
    open(f"{root}/flat/entry{i}", "w").close()
for d in range(500):
    os.makedirs(f"{root}/tree/d{d}")
    for f in range(40):
        open(f"{root}/tree/d{d}/f{f}", "w").close()
PYEOF
dd if=/dev/urandom of="$W/served/big" bs=1M count="$COPY_MB" status=none

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); awk -v a="$s" -v b="$e" 'BEGIN { print b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }
row() {  # NAME KV SSHFS
  printf '%-40s kv %8.3f   sshfs %8.3f   kv/sshfs %5.2f\n' "$1" "$2" "$3" "$(awk -v a="$2" -v b="$3" 'BEGIN { print a / b }')"
}
race() {  # NAME COMMAND-WITH-@MNT@
  local name=$1 cmd=$2 m t k=() s=()
  for _ in $(seq "$RUNS"); do
    for m in kv sshfs; do
      drop_caches
      t=$(seconds bash -c "${cmd//@MNT@/$W/$m}")
      if [ $m = kv ]; then k+=("$t"); else s+=("$t"); fi
    done
  done
  row "$name (s)" "$(printf '%s\n' "${k[@]}" | median)" "$(printf '%s\n' "${s[@]}" | median)"
}

# Both mounts must see every entry before any time counts.
for m in kv sshfs; do
  n=$(ls -f "$W/$m/flat" | wc -l)
  [ "$n" = 50002 ] || { echo "bench/posix_listing.sh: $m lists $n of 50002 entries"; exit 1; }
done
# A change through the mount drops both mounts' listings: each is a first one.
race "ls -f | wc -l, 50000 entries" "touch @MNT@/flat && ls -f @MNT@/flat | wc -l"
race "find | xargs stat, 20000 files" "find @MNT@/tree -type f | xargs stat > /dev/null"
local_copy=()
for _ in $(seq "$RUNS"); do
  drop_caches
  local_copy+=("$(seconds cp --reflink=never "$W/served/big" "$W/served/big.local")")
  rm -f "$W/served/big.local"
done
race "cp --reflink=auto, ${COPY_MB} MiB" "cp --reflink=auto @MNT@/big @MNT@/big.copy && rm @MNT@/big.copy"
printf '%-40s %8.3f\n' "local cp on the server's disk (s)" "$(printf '%s\n' "${local_copy[@]}" | median)"
