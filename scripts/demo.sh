#!/usr/bin/env bash
# The main job end to end on this machine: a throwaway OpenSSH server on
# 127.0.0.1 serves a sample directory, kv mounts it, files go in and out, a
# log-off and a reconnection follow, then everything is taken down again.
set -euo pipefail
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

# A directory after a port would be read as part of the port: it goes in an option.
say "kv mount sftp $MNT '$(id -un)@127.0.0.1:$PORT;directory=$WORK/sample;keyfile=...' w"
export SFTP_PM_POPUP_DISABLE=1
"$BIN/kv" mount sftp "$MNT" "$(id -un)@127.0.0.1:$PORT;directory=$WORK/sample;keyfile=$WORK/id.ppk" w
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

say "unmount and stop the server"
"$BIN/kv" unmount "$MNT"
tests/peers/sshd.sh stop "$WORK/server"
trap - EXIT
echo "demo finished; the plug-in's log is $RMTS_LOG"
