#!/usr/bin/env bash
# Opening a bcrypt-protected OpenSSH key (16 rounds, ssh-keygen's default):
# median wall time over RUNS runs of kvkey -y against ssh-keygen -y -P in the
# same run; goal within 1.5 times ssh-keygen's.
set -euo pipefail
cd "$(dirname "$0")/.."
KVKEY=${KVKEY:-build/bin/kvkey}
RUNS=${RUNS:-9}
[ -x "$KVKEY" ] || { echo "openssh_key.sh: $KVKEY not built" >&2; exit 1; }
command -v ssh-keygen >/dev/null || { echo "openssh_key.sh: ssh-keygen missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ssh-keygen -q -t ed25519 -a 16 -N 'bench phrase' -f "$work/key"

median() {  # command...
  local times=()
  for _ in $(seq "$RUNS"); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')")
  done
  printf '%s\n' "${times[@]}" | sort -g | sed -n "$(( (RUNS + 1) / 2 ))p"
}

# The private half is what costs: kvkey decrypts it to write the SSH-2 key
# file (whose own encryption is cheap).
ours=$(median sh -c "echo 'bench phrase' | '$KVKEY' '$work/key' -o '$work/out.ppk'")
theirs=$(median ssh-keygen -y -P 'bench phrase' -f "$work/key")
ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
printf 'open bcrypt key (16 rounds): kvkey %.3f s, ssh-keygen %.3f s, ratio %s (goal 1.5)\n' "$ours" "$theirs" "$ratio"
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.5) }' || { echo "openssh_key.sh: slower than 1.5 x ssh-keygen" >&2; exit 1; }
