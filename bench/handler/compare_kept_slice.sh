#!/bin/bash
# What the kept slice buys: builds bench_handler_sign_many_processes twice, from this checkout and
# from a copy of it whose session challenge keeps no slice, then runs the two in turn, several
# rounds, on 4 cores beside 3 busy loops (a loaded machine). Prints the 1.4.7 line of each run.
# Usage: bench/handler/compare_kept_slice.sh [rounds] (5 unless given); builds in build/kept-slice.
# VELQOR_BENCH_CPUS names the 4 cores to run on (0-3 unless given), so that a machine busy
# elsewhere can still give it 4 cores of its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
rounds="${1:-5}"
cpus="${VELQOR_BENCH_CPUS:-0-3}"
work="$root/build/kept-slice"
mkdir -p "$work/without-src"
git -C "$root" ls-files -z | (cd "$root" && xargs -0 tar -c) | tar -x -C "$work/without-src"
challenge="$work/without-src/transport/SessionChallenge.cpp"
grep -q 'engine_locks::keepTurnForThisProcess();' "$challenge"
sed -i 's/engine_locks::keepTurnForThisProcess();/(void)0;/' "$challenge"
for which in with without; do
  source="$root"
  [ "$which" = without ] && source="$work/without-src"
  cmake -S "$source" -B "$work/$which" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQOR_BENCH=ON >/dev/null
  cmake --build "$work/$which" -j3 --target bench_handler_sign_many_processes >/dev/null
done
busy=()
trap 'kill "${busy[@]}" 2>/dev/null || true' EXIT
for _ in 1 2 3; do
  taskset -c "$cpus" bash -c 'while :; do :; done' &
  busy+=($!)
done
for round in $(seq "$rounds"); do
  for which in with without; do
    line="$(taskset -c "$cpus" "$work/$which/bench/handler/bench_handler_sign_many_processes" --seconds=5 |
      grep 'firmware 1.4.7: one process' || true)"
    echo "round $round, $which the slice: $line"
  done
done
