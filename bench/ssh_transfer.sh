#!/usr/bin/env bash
# The plug-in against OpenSSH's own sftp client on one sshd on 127.0.0.1:
# set-up time to a listed root, 64 MiB sequential write and read (the plug-in
# through its table in 1 MiB host calls, as kv calls it), the ratios
# ours/sftp, and the in-memory rate of the cipher and MAC the plug-in
# negotiated with the ratio transfer/crypto. Each figure is the median of
# three runs. Needs root (sshd logins); exits 0 with a note otherwise.
# KV_BENCH_WRAP prefixes the plug-in run, e.g. "perf record -g -o FILE".
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=$ROOT/build/bin
PROG=$ROOT/build/bench/bench_ssh_transfer
MIB=64
ROUNDS=3

[ "$(id -u)" = 0 ] || { echo "bench/ssh_transfer.sh: needs root for the sshd login; skipped"; exit 0; }
for t in /usr/sbin/sshd sftp ssh-keygen; do
  command -v "$t" >/dev/null || { echo "bench/ssh_transfer.sh: needs $t; skipped"; exit 0; }
done
for f in "$PROG" "$BIN/libkvpsftp.so" "$BIN/kvkey"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "bench/ssh_transfer.sh: $f is missing (./run bench builds it)" >&2; exit 1; }
done

W=$(mktemp -d /tmp/kv-ssh-bench.XXXXXX)
cleanup() {
  tests/peers/sshd.sh stop "$W/server" 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$W/served" "$W/home/.kvpsftp" "$W/server" "$W/local"
ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$W/id_rsa"
"$BIN/kvkey" -q "$W/id_rsa" -o "$W/id.ppk"
cp "$W/id_rsa.pub" "$W/server/client.pub"
PORT=$(tests/peers/sshd.sh start "$W/server")
tests/peers/sshd.sh known-host "$W/server" > "$W/home/.kvpsftp/sshhostkeys"
head -c $((MIB << 20)) /dev/urandom > "$W/served/src.bin"

# Ours: set-up, write, read and the crypto rates, as "key value" lines.
if ! RMTS_LOG=$W/kvpsftp.log HOME=$W/home SFTP_PM_POPUP_DISABLE=1 \
    ${KV_BENCH_WRAP:-} "$PROG" "$BIN/libkvpsftp.so" "$PORT" "$W/id.ppk" "$W/served" > "$W/ours.txt"; then
  echo "bench/ssh_transfer.sh: the plug-in run failed; its log:" >&2
  tail -20 "$W/kvpsftp.log" >&2 || true
  exit 1
fi
cat "$W/ours.txt" >&2
ours() { awk -v k="$1" '$1 == k { print $2 }' "$W/ours.txt"; }
read -r _ CIPHER MAC NEGOTIATED < <(grep '^negotiated ' "$W/ours.txt")

now() { date +%s.%N; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
rate() { awk -v mib="$MIB" -v s="$1" 'BEGIN { printf "%.1f", mib * 1048576 / 1e6 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# sftp SETUP|PUT|GET [ssh options...]: seconds for one batch run.
sftp_batch() {
  local what=$1 s e; shift
  case "$what" in
    SETUP) echo "ls $W/served" ;;
    PUT) echo "put $W/served/src.bin $W/served/theirs.bin" ;;
    GET) echo "get $W/served/src.bin $W/local/back.bin" ;;
  esac > "$W/batch"
  s=$(now)
  sftp -q -b "$W/batch" -i "$W/id_rsa" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o BatchMode=yes -P "$PORT" "$@" root@127.0.0.1 >/dev/null 2>"$W/sftp.err" ||
    { echo "bench/ssh_transfer.sh: sftp $what failed: $(cat "$W/sftp.err")" >&2; return 1; }
  e=$(now)
  sub "$e" "$s"
}

# One line of sftp figures: set-up s, write MB/s, read MB/s; transfers less
# the set-up of their own batch run.
sftp_figures() {
  local setups=() writes=() reads=() i s
  for ((i = 0; i < ROUNDS; i++)); do
    s=$(sftp_batch SETUP "$@"); setups+=("$s")
    writes+=("$(sub "$(sftp_batch PUT "$@")" "$s")")
    cmp -s "$W/served/src.bin" "$W/served/theirs.bin" || { echo "sftp put: copy differs" >&2; return 1; }
    reads+=("$(sub "$(sftp_batch GET "$@")" "$s")")
    cmp -s "$W/served/src.bin" "$W/local/back.bin" || { echo "sftp get: copy differs" >&2; return 1; }
  done
  echo "$(median "${setups[@]}") $(rate "$(median "${writes[@]}")") $(rate "$(median "${reads[@]}")")"
}

read -r S_SETUP S_WRITE S_READ < <(sftp_figures -o Ciphers="$CIPHER" -o MACs="$MAC")
read -r D_SETUP D_WRITE D_READ < <(sftp_figures)
D_ALGS=$(sftp -v -b /dev/null -i "$W/id_rsa" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
  -o BatchMode=yes -P "$PORT" root@127.0.0.1 2>&1 | awk '/kex: client->server cipher:/ { print $5 "+" $7; exit }')

K_SETUP=$(ours setup_s); K_WRITE=$(ours write_mbs); K_READ=$(ours read_mbs)
C_SEND=$(ours crypto_send_mbs); C_RECV=$(ours crypto_receive_mbs)
goal() { awk -v v="$1" -v g="$2" -v op="$3" 'BEGIN { ok = op == "<=" ? v <= g : v >= g; print ok ? "met" : "MISSED" }'; }

echo "== SSH transfer: plug-in vs OpenSSH sftp, one sshd on 127.0.0.1, ${MIB} MiB, median of $ROUNDS"
echo "negotiated by the plug-in: $CIPHER + $MAC ($NEGOTIATED)"
printf '%-34s %10s %12s %12s\n' "" "set-up s" "write MB/s" "read MB/s"
printf '%-34s %10s %12s %12s\n' "kvpsftp (1 MiB host calls)" "$K_SETUP" "$K_WRITE" "$K_READ"
printf '%-34s %10s %12s %12s\n' "sftp, $CIPHER+$MAC" "$S_SETUP" "$S_WRITE" "$S_READ"
printf '%-34s %10s %12s %12s\n' "sftp, its default algorithms" "$D_SETUP" "$D_WRITE" "$D_READ"
printf '%-34s %10s %12s %12s\n' "ours/sftp (same algorithms)" "$(ratio "$K_SETUP" "$S_SETUP")" \
  "$(ratio "$K_WRITE" "$S_WRITE")" "$(ratio "$K_READ" "$S_READ")"
printf '%-34s %10s %12s %12s\n' "ours/sftp (its default)" "$(ratio "$K_SETUP" "$D_SETUP")" \
  "$(ratio "$K_WRITE" "$D_WRITE")" "$(ratio "$K_READ" "$D_READ")"
echo "sftp's default algorithms: $D_ALGS"
echo "crypto in memory, 32 KiB packets: send (encrypt+MAC) $C_SEND MB/s, receive (verify+decrypt) $C_RECV MB/s"
echo "set-up $K_SETUP s (goal <= 1.5 s): $(goal "$K_SETUP" 1.5 '<=')"
echo "write/crypto $(ratio "$K_WRITE" "$C_SEND") (goal >= 0.80): $(goal "$(ratio "$K_WRITE" "$C_SEND")" 0.80 '>=')"
echo "read/crypto  $(ratio "$K_READ" "$C_RECV") (goal >= 0.80): $(goal "$(ratio "$K_READ" "$C_RECV")" 0.80 '>=')"
