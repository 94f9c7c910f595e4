#!/usr/bin/env bash
# System calls per packet of each echo server of bench_net_echo, counted by
# strace on the server's loop thread alone (the client's calls are left
# out), for pipelined packets and for ping-pong round trips.
#   bench/net/syscalls_per_packet.sh [path/to/bench_net_echo] [packets]
# Needs strace (bench/packages). Figures: calls per packet, by call.
set -euo pipefail
bin=${1:-build/bench/bench/net/bench_net_echo}
packets=${2:-64000}
trips=$((packets / 10))
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for what in pipelined pingpong; do
  count=$packets
  [ "$what" = pingpong ] && count=$trips
  for who in quendal quendal-batched asio asio-per-packet; do
    strace -f -qq -o "$out/trace" "$bin" "--syscall-probe=$who:$what:$count" 2>"$out/err" >/dev/null
    tid=$(sed -n 's/^server thread \([0-9]*\)$/\1/p' "$out/err")
    # Lines of the server thread, after the probe's first call to it (the
    # set-up before is not part of the transfer): each "tid name(" is one call.
    awk -v tid="$tid" -v n="$count" -v who="$who" -v what="$what" '
      $1 == tid {
        name = $2; sub(/\(.*/, "", name)
        if (name ~ /^<\.\.\./) next          # the end of a call already counted
        calls[name]++; total++
      }
      END {
        printf "%-16s %-9s %6.3f calls per %s:", who, what, total / n,
               (what == "pingpong" ? "round trip" : "packet")
        for (c in calls) if (calls[c] / n >= 0.001) printf " %s %.3f", c, calls[c] / n
        printf "\n"
      }' "$out/trace"
  done
done
