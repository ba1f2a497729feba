#!/usr/bin/env bash
# Starts a throwaway OpenSSH server (or dropbear) on 127.0.0.1 for tests, the
# demo and the benchmarks:
#   sshd.sh start DIR [sshd_config lines...] | start-dropbear DIR | stop DIR | known-host DIR
#   SFTP_SUBSYSTEM: the sftp subsystem's command (internal-sftp by default),
#          for example "internal-sftp -l DEBUG3" to log every request.
#   start: makes DIR/host_rsa, DIR/sshd_config, DIR/authorized_keys (from
#          DIR/client.pub when present) and starts sshd on a free port,
#          written to DIR/port.
#   start-dropbear: dropbear with DIR/host_rsa (dropbear's own format) on a
#          free port: password logins of users other than root, no
#          forwarding. Its sftp subsystem is the one it was built with, or
#          SFTP_SUBSYSTEM run as the forced command of every session.
#   known-host: prints the known-hosts line of the server's RSA key.
set -euo pipefail
cmd=${1:?usage: sshd.sh start|stop|known-host DIR}
dir=$(realpath -m "${2:?directory}")
shift 2 || true
PY=/usr/bin/python3

case "$cmd" in
start)
  mkdir -p "$dir"
  [ -f "$dir/host_rsa" ] || ssh-keygen -q -t rsa -b 2048 -N '' -f "$dir/host_rsa" >/dev/null
  touch "$dir/authorized_keys"
  [ -f "$dir/client.pub" ] && cat "$dir/client.pub" > "$dir/authorized_keys"
  chmod 600 "$dir/authorized_keys"
  port=$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  {
    echo "Port $port"
    echo "ListenAddress 127.0.0.1"
    echo "HostKey $dir/host_rsa"
    echo "PidFile $dir/sshd.pid"
    echo "UsePAM no"
    echo "StrictModes no"
    echo "AuthorizedKeysFile $dir/authorized_keys"
    echo "PermitRootLogin prohibit-password"
    echo "PasswordAuthentication yes"
    echo "Subsystem sftp ${SFTP_SUBSYSTEM:-internal-sftp}"
    for line in "$@"; do echo "$line"; done
  } > "$dir/sshd_config"
  [ "$(id -u)" = 0 ] && mkdir -p /run/sshd
  /usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log"
  for _ in $(seq 50); do
    [ -s "$dir/sshd.pid" ] && break
    sleep 0.1
  done
  echo "$port" > "$dir/port"
  echo "$port"
  ;;
start-dropbear)
  mkdir -p "$dir"
  if [ ! -f "$dir/host_rsa" ]; then
    dropbearkey -t rsa -s 2048 -f "$dir/host_rsa" >/dev/null 2>&1
    dropbearkey -y -f "$dir/host_rsa" | grep '^ssh-rsa ' > "$dir/host_rsa.pub"
  fi
  forced=()
  [ -n "${SFTP_SUBSYSTEM:-}" ] && forced=(-c "$SFTP_SUBSYSTEM")
  # A free port may be taken before dropbear binds it: then it exits; try again.
  for _ in 1 2 3; do
    port=$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    rm -f "$dir/sshd.pid"
    setsid /usr/sbin/dropbear -F -E -w -j -k -p "127.0.0.1:$port" -r "$dir/host_rsa" -P "$dir/sshd.pid" \
      "${forced[@]}" >>"$dir/dropbear.log" 2>&1 </dev/null &
    pid=$!
    for _ in $(seq 50); do
      [ -s "$dir/sshd.pid" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -s "$dir/sshd.pid" ] && kill -0 "$pid" 2>/dev/null; then
      echo "$port" > "$dir/port"
      echo "$port"
      exit 0
    fi
    kill "$pid" 2>/dev/null || true
  done
  echo "sshd.sh: dropbear did not start:" >&2
  tail -5 "$dir/dropbear.log" >&2
  exit 1
  ;;
stop)
  if [ -s "$dir/sshd.pid" ]; then
    kill "$(cat "$dir/sshd.pid")" 2>/dev/null || true
    rm -f "$dir/sshd.pid"
  fi
  ;;
known-host)
  port=$(cat "$dir/port")
  $PY - "$dir/host_rsa.pub" "$port" <<'PYEOF'
import base64, sys
blob = base64.b64decode(open(sys.argv[1]).read().split()[1])
fields, pos = [], 0
while pos < len(blob):
    n = int.from_bytes(blob[pos:pos + 4], "big")
    fields.append(blob[pos + 4:pos + 4 + n])
    pos += 4 + n
e, n = (int.from_bytes(f, "big") for f in fields[1:3])
print("rsa2@%s:127.0.0.1 0x%x,0x%x" % (sys.argv[2], e, n))
PYEOF
  ;;
*) echo "sshd.sh: unknown command $cmd" >&2; exit 2 ;;
esac
