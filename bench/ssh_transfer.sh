#!/usr/bin/env bash
# The plug-in against OpenSSH's own sftp client on one sshd on 127.0.0.1:
# set-up time to a listed root, 64 MiB sequential write and read (the plug-in
# through its table in 1 MiB host calls, as kv calls it), the ratios
# ours/sftp, and the in-memory rate of the cipher and MAC the plug-in
# negotiated with the ratio transfer/crypto. Each figure is the best of five
# runs (the machine may be shared; CPU shares are medians). Needs root (sshd
# logins); exits 0 with a note otherwise.
# KV_BENCH_WRAP prefixes each plug-in run, @NAME@ standing for fast or
# portable, e.g. KV_BENCH_WRAP="perf record -g -o /tmp/perf-@NAME@.data".
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${KV_BUILD:-$ROOT/build}  # another build tree, e.g. one with the sanitizers
BIN=$BUILD/bin
PROG=$BUILD/bench/bench_ssh_transfer
MIB=64
ROUNDS=5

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
. bench/server_setup.sh
bench_start_server "$W"
head -c $((MIB << 20)) /dev/urandom > "$W/served/src.bin"

# Ours: set-up, write, read and the crypto rates as "key value" lines in
# $W/ours-NAME.txt; the CPU's AES and SHA instructions where it has them, then
# the portable code (KV_CRYPTO_PORTABLE=1) in the same run.
run_ours() {  # NAME [VAR=VALUE...]
  local name=$1 wrap=${KV_BENCH_WRAP:-}; shift
  if ! env RMTS_LOG="$W/kvpsftp-$name.log" HOME="$W/home" SFTP_PM_POPUP_DISABLE=1 "$@" \
      ${wrap//@NAME@/$name} "$PROG" "$BIN/libkvpsftp.so" "$PORT" "$W/id.ppk" "$W/served" "$(cat "$W/server/sshd.pid")" \
      > "$W/ours-$name.txt"; then
    echo "bench/ssh_transfer.sh: the plug-in run ($name) failed; its log:" >&2
    tail -20 "$W/kvpsftp-$name.log" >&2 || true
    exit 1
  fi
}
run_ours fast
run_ours portable KV_CRYPTO_PORTABLE=1
ours() { awk -v k="$2" '$1 == k { print $2 }' "$W/ours-$1.txt"; }
read -r _ CIPHER MAC NEGOTIATED < <(grep '^negotiated ' "$W/ours-fast.txt")

now() { date +%s.%N; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
least() { printf '%s\n' "$@" | sort -g | head -1; }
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
  echo "$(least "${setups[@]}") $(rate "$(least "${writes[@]}")") $(rate "$(least "${reads[@]}")")"
}

read -r S_SETUP S_WRITE S_READ < <(sftp_figures -o Ciphers="$CIPHER" -o MACs="$MAC")
read -r D_SETUP D_WRITE D_READ < <(sftp_figures)
D_ALGS=$(sftp -v -b /dev/null -i "$W/id_rsa" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
  -o BatchMode=yes -P "$PORT" root@127.0.0.1 2>&1 | awk '/kex: client->server cipher:/ { print $5 "+" $7; exit }')

goal() { awk -v v="$1" -v g="$2" -v op="$3" 'BEGIN { ok = op == "<=" ? v <= g : v >= g; print ok ? "met" : "MISSED" }'; }
row() { printf '%-38s %10s %12s %12s\n' "$@"; }

echo "== SSH transfer: plug-in vs OpenSSH sftp, one sshd on 127.0.0.1, ${MIB} MiB, best of $ROUNDS"
echo "negotiated by the plug-in: $CIPHER + $MAC ($NEGOTIATED)"
echo "sftp's default algorithms: $D_ALGS"
row "" "set-up s" "write MB/s" "read MB/s"
for n in fast portable; do
  row "kvpsftp, $(ours $n paths | tr -d '\n') " "$(ours $n setup_s)" "$(ours $n write_mbs)" "$(ours $n read_mbs)"
done
row "sftp, $CIPHER+$MAC" "$S_SETUP" "$S_WRITE" "$S_READ"
row "sftp, its default algorithms" "$D_SETUP" "$D_WRITE" "$D_READ"
for n in fast portable; do
  row "ours($n)/sftp (same algorithms)" "$(ratio "$(ours $n setup_s)" "$S_SETUP")" \
    "$(ratio "$(ours $n write_mbs)" "$S_WRITE")" "$(ratio "$(ours $n read_mbs)" "$S_READ")"
  row "ours($n)/sftp (its default)" "$(ratio "$(ours $n setup_s)" "$D_SETUP")" \
    "$(ratio "$(ours $n write_mbs)" "$D_WRITE")" "$(ratio "$(ours $n read_mbs)" "$D_READ")"
done
for n in fast portable; do
  setup=$(ours $n setup_s)
  wr=$(ratio "$(ours $n write_mbs)" "$(ours $n crypto_send_mbs)")
  rd=$(ratio "$(ours $n read_mbs)" "$(ours $n crypto_receive_mbs)")
  echo "-- kvpsftp with $(ours $n paths)"
  echo "   $CIPHER + $MAC in memory, 32 KiB packets: send (encrypt+MAC) $(ours $n crypto_send_mbs) MB/s," \
    "receive (verify+decrypt) $(ours $n crypto_receive_mbs) MB/s"
  echo "   CPU share during the transfers (1.00 = one core): kvpsftp write $(ours $n write_cpu)" \
    "read $(ours $n read_cpu); sshd sessions write $(ours $n server_write_cpu) read $(ours $n server_read_cpu)" \
    "(busiest process write $(ours $n server_write_busiest) read $(ours $n server_read_busiest))"
  echo "   set-up $setup s (goal <= 1.5 s): $(goal "$setup" 1.5 '<=')"
  echo "   write/crypto $wr (goal >= 0.80): $(goal "$wr" 0.80 '>=')"
  echo "   read/crypto  $rd (goal >= 0.80): $(goal "$rd" 0.80 '>=')"
done
