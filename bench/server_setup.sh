# Sourced by the mount benchmarks (run from the project root, BIN set): a
# throwaway sshd on 127.0.0.1 that takes the key $1/id_rsa, which kv gets
# as $1/id.ppk and trusts through $1/home/.kvpsftp/sshhostkeys. Sets PORT.
bench_start_server() {
  local w=$1
  mkdir -p "$w/server" "$w/home/.kvpsftp"
  ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$w/id_rsa"
  "$BIN/kvkey" -q "$w/id_rsa" -o "$w/id.ppk"
  cp "$w/id_rsa.pub" "$w/server/client.pub"
  PORT=$(tests/peers/sshd.sh start "$w/server")
  tests/peers/sshd.sh known-host "$w/server" > "$w/home/.kvpsftp/sshhostkeys"
}
