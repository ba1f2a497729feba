#!/usr/bin/env bash
# The main job end to end on this machine: a throwaway OpenSSH server on
# 127.0.0.1 serves a sample directory, kv mounts it, files go in and out, a
# log-off and a reconnection follow. The mount then stays for you to try
# until Enter is pressed; with --keep the script leaves it (and the server)
# running and says how to stop them.
set -euo pipefail
KEEP=0
case "${1:-}" in
  --keep) KEEP=1 ;;
  "") ;;
  *) echo "usage: scripts/demo.sh [--keep]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=$ROOT/build/bin
WORK=$ROOT/demo-work
MNT=$ROOT/demo-mnt
say() { printf '\n== %s\n' "$*"; }

cleanup() {
  "$BIN/kv" unmount "$MNT" 2>/dev/null || true
  tests/peers/sshd.sh stop "$WORK/server" 2>/dev/null || true
}
trap cleanup EXIT

rm -rf "$WORK"
mkdir -p "$WORK/home" "$WORK/server" "$WORK/sample/docs" "$MNT"
export HOME=$WORK/home
export RMTS_LOG=$WORK/kvpsftp.log

say "a sample directory to serve"
printf 'Hello from the server side.\n' > "$WORK/sample/README.txt"
head -c 3000000 /dev/urandom > "$WORK/sample/docs/random.bin"
ls -l "$WORK/sample"

say "a client key made by ssh-keygen, converted by kvkey"
ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C demo -f "$WORK/id_rsa"
"$BIN/kvkey" -q "$WORK/id_rsa" -o "$WORK/id.ppk"
cp "$WORK/id_rsa.pub" "$WORK/server/client.pub"

say "a throwaway sshd on 127.0.0.1"
PORT=$(tests/peers/sshd.sh start "$WORK/server")
mkdir -p "$HOME/.kvpsftp"
tests/peers/sshd.sh known-host "$WORK/server" > "$HOME/.kvpsftp/sshhostkeys"
echo "listening on port $PORT"

say "kv $(id -un)@127.0.0.1:$WORK/sample $MNT -p $PORT -o keyfile=$WORK/id.ppk"
export SFTP_PM_POPUP_DISABLE=1
"$BIN/kv" "$(id -un)@127.0.0.1:$WORK/sample" "$MNT" -p "$PORT" -o "keyfile=$WORK/id.ppk"
"$BIN/kv" list

say "ls -l of the mount"
ls -l "$MNT" "$MNT/docs"
cat "$MNT/README.txt"

say "copy a file in and out, compare"
head -c 5000000 /dev/urandom > "$WORK/upload.bin"
cp "$WORK/upload.bin" "$MNT/upload.bin"
cp "$MNT/upload.bin" "$WORK/download.bin"
cmp "$WORK/upload.bin" "$WORK/download.bin" && echo "round trip of 5 MB: identical"
cmp "$WORK/upload.bin" "$WORK/sample/upload.bin" && echo "the server holds the same bytes"

say "log off with kvsftp, then read again (reconnects)"
"$BIN/kvsftp" logoff "$MNT"
cmp "$MNT/docs/random.bin" "$WORK/sample/docs/random.bin" && echo "read after log-off: identical"

cat <<EOF

== the mount stays at $MNT; things to try in another terminal:
   ls -l $MNT; cp some-file $MNT/         files in and out
   $BIN/kv list                           the mount, its state and bytes moved
   $BIN/kvsftp logoff $MNT                drop the connection (the next access reconnects)
   $BIN/kv 127.0.0.1:/ /tmp -p 1          a failure and its message
   less $RMTS_LOG                         the plug-in's log
EOF
if [ "$KEEP" = 1 ]; then
  trap - EXIT
  echo "left running: stop with  $BIN/kv unmount $MNT; tests/peers/sshd.sh stop $WORK/server"
  exit 0
fi
if [ -t 0 ]; then
  read -r -p "press Enter to unmount and stop the server... " _ || true
fi

say "unmount and stop the server"
"$BIN/kv" unmount "$MNT"
tests/peers/sshd.sh stop "$WORK/server"
trap - EXIT
echo "demo finished; the plug-in's log is $RMTS_LOG"
