# Sourced by the mount benchmarks (run from the project root, BIN set): a
# throwaway sshd on 127.0.0.1, with any further sshd_config lines given
# after the directory, that takes the user key $1/id_rsa (kv gets it as
# $1/id.ppk) or, with BENCH_USER_KEY=ed25519, $1/id_ed25519; kv trusts the
# server's RSA host key through $1/home/.kvpsftp/sshhostkeys. Sets PORT.
bench_start_server() {
  local w=$1 key=${BENCH_USER_KEY:-rsa}
  shift
  mkdir -p "$w/server" "$w/home/.kvpsftp"
  if [ "$key" = rsa ]; then
    ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$w/id_rsa"
    "$BIN/kvkey" -q "$w/id_rsa" -o "$w/id.ppk"
  else
    ssh-keygen -q -t "$key" -N '' -f "$w/id_$key"
  fi
  cp "$w/id_$key.pub" "$w/server/client.pub"
  PORT=$(tests/peers/sshd.sh start "$w/server" "$@")
  tests/peers/sshd.sh known-host "$w/server" > "$w/home/.kvpsftp/sshhostkeys"
}
