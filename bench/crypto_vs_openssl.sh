#!/bin/sh
# Our digests, MACs and ciphers beside `openssl speed` on the same machine,
# in the same run: MB/s (10^6 bytes) for 32 KiB buffers and the ratio; then
# X25519, Ed25519, ECDH and ECDSA over P-256 in operations per second
# (bench_pk beside bench_crypto), with the goal of at least half of
# OpenSSL's rate.
# OpenSSL is measured twice: as it runs (AES-NI and SHA extensions when the
# CPU has them) and with those switched off (OPENSSL_ia32cap), which is the
# fairer match for our portable code.
#
# Usage: bench/crypto_vs_openssl.sh [path/to/bench_crypto]
# Without a path it builds build-rel (Release, KV_BENCH=ON) first.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
bench=${1:-}
if [ -z "$bench" ]; then
    cmake -S "$top" -B "$top/build-rel" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BENCH=ON >/dev/null
    cmake --build "$top/build-rel" -j8 --target bench_crypto bench_pk >/dev/null
    bench=$top/build-rel/bench/bench_crypto
fi
command -v openssl >/dev/null || { echo "openssl not found" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bench" --benchmark_format=json --benchmark_min_time=0.3 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true >"$tmp/ours.json"

# name in bench_crypto | openssl speed arguments | goal in MB/s (0: none)
# Plain names run with the AES and SHA instructions where the CPU has them;
# _portable names force our portable code (compare with openssl's no-accel).
cat >"$tmp/map" <<'MAP'
digest/sha1|-evp sha1|0
digest/sha1_portable|-evp sha1|500
digest/sha256|-evp sha256|1200
digest/sha256_portable|-evp sha256|250
digest/sha512|-evp sha512|0
md5|-evp md5|0
mac/hmac_sha1|-hmac sha1|0
mac/hmac_sha1_portable|-hmac sha1|450
mac/hmac_sha2_256|-hmac sha256|1000
mac/hmac_sha2_256_portable|-hmac sha256|0
mac/hmac_md5|-hmac md5|0
cipher/aes256_ctr|-evp aes-256-ctr|1500
cipher/aes256_ctr_portable|-evp aes-256-ctr|200
cipher/aes256_cbc_encrypt|-evp aes-256-cbc|0
cipher/aes256_cbc_encrypt_portable|-evp aes-256-cbc|0
cipher/aes256_cbc_decrypt|-decrypt -evp aes-256-cbc|0
cipher/aes256_cbc_decrypt_portable|-decrypt -evp aes-256-cbc|200
cipher/aes128_ctr|-evp aes-128-ctr|0
cipher/aes128_ctr_portable|-evp aes-128-ctr|0
cipher/blowfish_cbc_decrypt|-provider legacy -provider default -decrypt -evp bf-cbc|0
cipher/3des_cbc_decrypt|-decrypt -evp des-ede3-cbc|0
cipher/arcfour256|-provider legacy -provider default -evp rc4|0
aead/aes128_gcm|-evp aes-128-gcm|0
aead/aes128_gcm_portable|-evp aes-128-gcm|0
aead/aes256_gcm|-evp aes-256-gcm|0
aead/aes256_gcm_open|-decrypt -evp aes-256-gcm|0
aead/chacha20_poly1305|-evp chacha20-poly1305|0
aead/chacha20_poly1305_portable|-evp chacha20-poly1305|0
aead/chacha20_poly1305_open|-decrypt -evp chacha20-poly1305|0
MAP

# One openssl figure in bytes per second, or "n/a".
openssl_rate() {
    # shellcheck disable=SC2086
    out=$(env ${2:-} openssl speed -mr -seconds 1 -bytes 32768 $1 2>/dev/null) || { echo n/a; return; }
    echo "$out" | awk -F: '/^\+F/ { v = $NF } END { if (v == "") print "n/a"; else print v }'
}

: >"$tmp/openssl"
while IFS='|' read -r name args goal; do
    full=$(openssl_rate "$args")
    plain=$(openssl_rate "$args" "OPENSSL_ia32cap=~0x200000200000000:~0x20000000")
    echo "$name|$full|$plain|$goal" >>"$tmp/openssl"
done <"$tmp/map"

/usr/bin/env python3 - "$tmp/ours.json" "$tmp/openssl" <<'PY'
import json, sys
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours[b["run_name"]] = b["bytes_per_second"] / 1e6
def mb(v):
    return None if v == "n/a" else float(v) / 1e6
print("%-36s %9s %10s %7s %10s %7s %6s %s" % ("benchmark", "ours", "openssl", "ratio",
      "no-accel", "ratio", "goal", ""))
for line in open(sys.argv[2]):
    name, full, plain, goal = line.strip().split("|")
    o, f, p, g = ours.get(name), mb(full), mb(plain), float(goal)
    if o is None:
        continue
    fmt = lambda v: "%10.1f" % v if v else "%10s" % "n/a"
    ratio = lambda v: "%7.2f" % (o / v) if v else "%7s" % "-"
    verdict = "" if not g else ("met" if o >= g else "MISSED")
    print("%-36s %9.1f %s %s %s %s %6s %s" % (name, o, fmt(f), ratio(f), fmt(p), ratio(p),
          "%d" % g if g else "-", verdict))
PY

# Public-key operations: ours from bench_pk, OpenSSL's from its -mr lines
# (+F5:...:bits:ops/s:... for ECDH, 253 bits for X25519; +F4:...:bits:sign/s:
# verify/s for ECDSA; +F6:...:bits:name:sign/s:verify/s for EdDSA). On a
# busy machine the rates drift by tens of percent within a minute, so the
# two take turns, PK_ROUNDS (3) rounds, and each figure and ratio is the
# median over the rounds.
pk=$(dirname "$bench")/bench_pk
if [ -x "$pk" ]; then
    rounds=${PK_ROUNDS:-3}
    for r in $(seq "$rounds"); do
        "$pk" --benchmark_format=json --benchmark_filter='x25519|ed25519|nist_ecdh/p256|nist_ecdsa/p256' \
            --benchmark_min_time=0.3 >"$tmp/pk.$r.json"
        openssl speed -mr -seconds 1 ecdhx25519 ed25519 ecdhp256 ecdsap256 2>/dev/null >"$tmp/pk.$r.openssl" || :
    done
    /usr/bin/env python3 - "$tmp" "$rounds" <<'PY'
import json, statistics, sys
tmp, rounds = sys.argv[1], int(sys.argv[2])
names = ("BM_x25519", "BM_ed25519/sign", "BM_ed25519/verify", "BM_nist_ecdh/p256",
         "BM_nist_ecdsa/p256_sign", "BM_nist_ecdsa/p256_verify")
ours = {n: [] for n in names}
theirs = {n: [] for n in names}
ratios = {n: [] for n in names}
for r in range(1, rounds + 1):
    o, t = {}, {}
    for b in json.load(open("%s/pk.%d.json" % (tmp, r)))["benchmarks"]:
        o[b["run_name"]] = b["items_per_second"]
    for line in open("%s/pk.%d.openssl" % (tmp, r)):
        f = line.strip().split(":")
        if f[0] == "+F5" and len(f) >= 4:
            t["BM_x25519" if f[2] == "253" else "BM_nist_ecdh/p256"] = float(f[3])
        elif f[0] == "+F4" and len(f) >= 5 and f[2] == "256":
            t["BM_nist_ecdsa/p256_sign"] = float(f[3])
            t["BM_nist_ecdsa/p256_verify"] = float(f[4])
        elif f[0] == "+F6" and len(f) >= 6 and f[3] == "Ed25519":
            t["BM_ed25519/sign"] = float(f[4])
            t["BM_ed25519/verify"] = float(f[5])
    for n in names:
        if n in o:
            ours[n].append(o[n])
        if n in t:
            theirs[n].append(t[n])
        if n in o and n in t:
            ratios[n].append(o[n] / t[n])
print()
print("%-36s %10s %10s %7s %s" % ("public key (ops/s, median of %d)" % rounds, "ours", "openssl", "ratio",
      "goal 0.5"))
for n in names:
    if not ours[n]:
        continue
    o = statistics.median(ours[n])
    if ratios[n]:
        q = statistics.median(ratios[n])
        print("%-36s %10.0f %10.0f %7.2f %s" % (n, o, statistics.median(theirs[n]), q,
              "met" if q >= 0.5 else "MISSED"))
    else:
        print("%-36s %10.0f %10s %7s" % (n, o, "n/a", "-"))
PY
fi
