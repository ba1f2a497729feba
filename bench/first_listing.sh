#!/usr/bin/env bash
# Mount to first listing: `kv mount` of a throwaway sshd on 127.0.0.1 and the
# first `ls` of the mount, against `ssh host true` on the same server, both
# with curve25519-sha256, an ssh-ed25519 host key, chacha20-poly1305 and an
# ed25519 user key (the server offers nothing else). Each figure the median
# of RUNS (3) runs, in seconds, and the ratio kv/ssh (goal: at most 1).
# KV_BIN picks another build of kv. Needs root (sshd logins) and FUSE.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${KV_BIN:-$ROOT/build/bin}
RUNS=${RUNS:-3}
[ "$(id -u)" = 0 ] || { echo "bench/first_listing.sh: needs root"; exit 0; }
[ -e /dev/fuse ] || { echo "bench/first_listing.sh: needs /dev/fuse"; exit 0; }
W=$(mktemp -d /tmp/kv-first.XXXXXX)
cleanup() {
  "$BIN/kv" unmount "$W/mnt" 2>/dev/null || true
  tests/peers/sshd.sh stop "$W/server" 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$W/served" "$W/mnt" "$W/home/.ssh" "$W/server"
for i in $(seq 20); do echo "$i" > "$W/served/f$i"; done
ssh-keygen -q -t ed25519 -N '' -f "$W/server/host_ed25519"
. bench/server_setup.sh
BENCH_USER_KEY=ed25519 bench_start_server "$W" "HostKey $W/server/host_ed25519" \
  "HostKeyAlgorithms ssh-ed25519" "KexAlgorithms curve25519-sha256" \
  "Ciphers chacha20-poly1305@openssh.com"
echo "[127.0.0.1]:$PORT $(cut -d' ' -f1,2 "$W/server/host_ed25519.pub")" > "$W/home/.ssh/known_hosts"

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1 || return 1; e=$(date +%s.%N); awk -v a="$s" -v b="$e" 'BEGIN { print b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
kv_first_listing() {
  HOME=$W/home SFTP_PM_POPUP_DISABLE=1 "$BIN/kv" mount sftp "$W/mnt" \
    "root@127.0.0.1:$PORT;directory=$W/served;keyfile=$W/id_ed25519" w && ls "$W/mnt" | grep -q f20
}
ssh_true() {
  HOME=$W/home ssh -F /dev/null -p "$PORT" -i "$W/id_ed25519" -o IdentitiesOnly=yes -o BatchMode=yes \
    -o UserKnownHostsFile="$W/home/.ssh/known_hosts" -o StrictHostKeyChecking=yes \
    -o KexAlgorithms=curve25519-sha256 -o HostKeyAlgorithms=ssh-ed25519 \
    -o Ciphers=chacha20-poly1305@openssh.com root@127.0.0.1 true </dev/null
}
k=() s=()
for _ in $(seq "$RUNS"); do
  t=$(seconds kv_first_listing) || { echo "kv mount or ls failed"; exit 1; }
  k+=("$t")
  "$BIN/kv" unmount "$W/mnt"
  t=$(seconds ssh_true) || { echo "ssh failed"; exit 1; }
  s+=("$t")
done
kvm=$(printf '%s\n' "${k[@]}" | median) sshm=$(printf '%s\n' "${s[@]}" | median)
printf '%-44s kv %7.3f   ssh %7.3f   kv/ssh %5.2f\n' "mount + first ls vs ssh true (s)" "$kvm" "$sshm" \
  "$(awk -v a="$kvm" -v b="$sshm" 'BEGIN { print a / b }')"
