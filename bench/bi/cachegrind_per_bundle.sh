#!/usr/bin/env bash
# Instructions and data references per bundle of each side of
# bench_bi_containers, counted by cachegrind: every operation runs <count>
# and 2 x <count> times, and the difference of the two runs divided by
# <count> leaves out the start-up and set-up of the process.
#   bench/bi/cachegrind_per_bundle.sh [path/to/bench_bi_containers] [count]
# Needs valgrind. Figures are repeatable from run to run, unlike times.
set -euo pipefail
bin=${1:-build/bench/bench/bi/bench_bi_containers}
count=${2:-2000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# "Ir Dr Dw" summed over the whole run of one probe.
totals() {
  valgrind --tool=cachegrind --cachegrind-out-file="$out/cg" \
    "$bin" "--probe=$1" >/dev/null 2>"$out/err" || { cat "$out/err" >&2; return 1; }
  awk '/^events:/ { for (i = 2; i <= NF; i++) col[$i] = i - 1 }
       /^summary:/ { print $(col["Ir"] + 1), $(col["Dr"] + 1), $(col["Dw"] + 1) }' "$out/cg"
}
printf '%-8s %-12s %10s %10s %10s %10s\n' side operation instr data-refs reads writes
for what in deserialize build serialize; do
  for who in quendal msgpack; do
    read -r i1 r1 w1 < <(totals "$who:$what:$count")
    read -r i2 r2 w2 < <(totals "$who:$what:$((2 * count))")
    awk -v who="$who" -v what="$what" -v n="$count" \
      -v i=$((i2 - i1)) -v r=$((r2 - r1)) -v w=$((w2 - w1)) 'BEGIN {
        printf "%-8s %-12s %10.0f %10.0f %10.0f %10.0f\n", who, what, i / n, (r + w) / n, r / n, w / n }'
  done
done
