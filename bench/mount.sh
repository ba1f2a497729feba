#!/usr/bin/env bash
# kv against sshfs on the same sshd on 127.0.0.1: sequential read and write of
# a 256 MiB file (dd bs=1M), find and stat over 5000 files, a tar of 2000
# small files extracted into the mount; prints each time and the ratio
# kv/sshfs, and kv's peak resident memory during the read. Needs root (sshd
# logins), FUSE and sshfs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=$ROOT/build/bin
[ "$(id -u)" = 0 ] || { echo "bench/mount.sh: needs root"; exit 0; }
command -v sshfs >/dev/null || { echo "bench/mount.sh: needs sshfs"; exit 0; }
W=$(mktemp -d /tmp/kv-bench.XXXXXX)
cleanup() {
  "$BIN/kv" unmount "$W/kv" 2>/dev/null || true
  fusermount3 -u "$W/sshfs" 2>/dev/null || true
  tests/peers/sshd.sh stop "$W/server" 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$W/served" "$W/kv" "$W/sshfs" "$W/home/.kvpsftp" "$W/server"
ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$W/id_rsa"
"$BIN/kvkey" -q "$W/id_rsa" -o "$W/id.ppk"
cp "$W/id_rsa.pub" "$W/server/client.pub"
PORT=$(tests/peers/sshd.sh start "$W/server")
tests/peers/sshd.sh known-host "$W/server" > "$W/home/.kvpsftp/sshhostkeys"
HOME=$W/home SFTP_PM_POPUP_DISABLE=1 "$BIN/kv" mount sftp "$W/kv" "root@127.0.0.1:$PORT;directory=$W/served;keyfile=$W/id.ppk" w
sshfs -p "$PORT" -o IdentityFile="$W/id_rsa" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
  "root@127.0.0.1:$W/served" "$W/sshfs"

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); awk -v a="$s" -v b="$e" 'BEGIN { print b - a }'; }
drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }
race() {  # NAME COMMAND-WITH-@MNT@
  local name=$1 cmd=$2 t_kv t_sshfs
  drop_caches; t_kv=$(seconds bash -c "${cmd//@MNT@/$W/kv}")
  drop_caches; t_sshfs=$(seconds bash -c "${cmd//@MNT@/$W/sshfs}")
  printf '%-28s kv %8.2f s   sshfs %8.2f s   kv/sshfs %5.2f\n' "$name" "$t_kv" "$t_sshfs" "$(awk -v a="$t_kv" -v b="$t_sshfs" 'BEGIN { print a / b }')"
}

head -c $((256 << 20)) /dev/urandom > "$W/big.src"
race "write 256 MiB (dd bs=1M)" "dd if=$W/big.src of=@MNT@/big.\$\$ bs=1M conv=fsync"
cp "$W/big.src" "$W/served/big.bin"
KVPID=$(pgrep -f "kv mount sftp $W/kv" | head -1)
( peak=0; while kill -0 "$KVPID" 2>/dev/null; do
    r=$(awk '/VmRSS/ {print $2}' /proc/$KVPID/status 2>/dev/null || echo 0); [ "${r:-0}" -gt $peak ] && peak=$r
    echo $peak > "$W/peak"; sleep 0.1; done ) &
WATCH=$!
race "read 256 MiB (dd bs=1M)" "dd if=@MNT@/big.bin of=/dev/null bs=1M"
kill $WATCH 2>/dev/null || true
echo "kv peak resident memory during the runs: $(( $(cat "$W/peak") / 1024 )) MB"

mkdir -p "$W/served/many"
( cd "$W/served/many" && for i in $(seq 5000); do echo $i > f$i; done )
race "find + stat of 5000 files" "find @MNT@/many -type f -exec stat -c %s {} + | wc -l"
mkdir -p "$W/tarsrc/t" && ( cd "$W/tarsrc/t" && for i in $(seq 2000); do echo "$i" > s$i; done ) && tar cf "$W/small.tar" -C "$W/tarsrc" t
race "tar x of 2000 small files" "mkdir -p @MNT@/x\$\$ && tar xf $W/small.tar -C @MNT@/x\$\$"
