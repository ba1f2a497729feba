#!/usr/bin/env bash
# Key generation speed: median wall time over 5 runs of kvkey -q for RSA 2048,
# RSA 4096 and DSA 1024 (goals 5 s, 60 s, 5 s).
set -euo pipefail
cd "$(dirname "$0")/.."
KVKEY=${KVKEY:-build/bin/kvkey}
RUNS=${RUNS:-5}
[ -x "$KVKEY" ] || { echo "keygen.sh: $KVKEY not built" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median_of() {  # label goal args...
  local label=$1 goal=$2; shift 2
  local times=()
  for i in $(seq "$RUNS"); do
    local start end
    start=$(date +%s.%N)
    printf '\n\n' | "$KVKEY" -q "$@" -o "$work/k$i.ppk" >/dev/null
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(( (RUNS + 1) / 2 ))p")
  printf 'kvkey %-18s median %6.2f s over %d runs (goal %s s): %s\n' "$label" "$median" "$RUNS" "$goal" \
    "$(printf '%.2f ' "${times[@]}")"
}

median_of "-t rsa -b 2048" 5 -t rsa -b 2048
median_of "-t rsa -b 4096" 60 -t rsa -b 4096
median_of "-t dsa" 5 -t dsa
