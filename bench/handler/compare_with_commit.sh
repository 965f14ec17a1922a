#!/bin/bash
# A benchmark of the core library run with this checkout's library and with an earlier commit's, in
# turn, several rounds, in one run: builds the commit's core library (in build/compare-<commit>) and
# this checkout's benchmark, then runs the benchmark once with each library per round (the other
# library through VELQOR_BENCH_CORE_DIR, bench/BenchRelaunch.h), pinned to VELQOR_BENCH_CPUS
# (4-7 unless given). Prints each run's output after a line naming its round and library.
# Usage: bench/handler/compare_with_commit.sh COMMIT [rounds] [benchmark [its arguments...]]
# (3 rounds and bench_handler_sign_two_processes unless given).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
commit="$(git -C "$root" rev-parse --short "${1:?usage: $0 COMMIT [rounds] [benchmark [arguments...]]}")"
rounds="${2:-3}"
benchmark="${3:-bench_handler_sign_two_processes}"
shift $(($# < 3 ? $# : 3))
cpus="${VELQOR_BENCH_CPUS:-4-7}"
earlier="$root/build/compare-$commit"
if [ ! -f "$earlier/handler/libVelqorDSCLibrary.so" ]; then
  rm -rf "$earlier/src"
  mkdir -p "$earlier/src"
  git -C "$root" archive "$commit" | tar -x -C "$earlier/src"
  cmake -S "$earlier/src" -B "$earlier" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQOR_TESTS=OFF >/dev/null
  cmake --build "$earlier" -j4 --target VelqorDSCLibrary >/dev/null
fi
now="$root/build/compare-now"
cmake -S "$root" -B "$now" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQOR_BENCH=ON >/dev/null
cmake --build "$now" -j4 --target "$benchmark" >/dev/null
program="$(find "$now/bench" -name "$benchmark" -type f -perm -u+x | head -n 1)"
for round in $(seq "$rounds"); do
  for which in "$commit" now; do
    echo "== round $round, the core library of $which"
    if [ "$which" = now ]; then
      (cd "$now" && env -u VELQOR_BENCH_CORE_DIR taskset -c "$cpus" "$program" "$@")
    else
      (cd "$now" && VELQOR_BENCH_CORE_DIR="$earlier/handler" taskset -c "$cpus" "$program" "$@")
    fi || true
  done
done
