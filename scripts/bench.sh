#!/usr/bin/env bash
# The benchmark command: installs what it needs (Debian 12, as root), builds
# the plug-ins and the benchmarks in build/bench, and prints one table per
# goal: formatting one event, the CPU a writer adds to the real daemon,
# taskwatch's scan of /proc, and batches to the disk spool and back; then
# zlib against libdeflate on the plug-in's batches; then the fleet
# simulator's table; then one host after an outage and with a one-hour
# backlog, and a fleet of real daemons after an outage beside the
# simulator's figures for it (the real daemon, write_vorlan.so and
# vorlan-collector, before and new). The machine should be otherwise idle.
# A part's name runs that part alone: goals (the tables above), fleet,
# recovery (one host: the outage, then the one-hour backlog), slow (the
# one-hour backlog alone), fleet-real. --quick runs each one briefly
# (figures are then rough).
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
part=all
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    goals | fleet | recovery | slow | fleet-real) part=$arg ;;
    *) echo "usage: $0 [goals|fleet|recovery|slow|fleet-real] [--quick]" >&2; exit 2 ;;
  esac
done
want() { [ "$part" = all ] || [ "$part" = "$1" ]; }

bash scripts/deps.sh test
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAN_BENCH=ON -DVORLAN_BUILD_TESTS=OFF >/dev/null
# Only the programs of the parts asked for (their plug-ins and the collector
# come with them).
targets=()
want goals && targets+=(event_bench daemon_bench scan_bench bench-proc-floor writer_wait spool_bench compress_bench
  taskwatch)
want fleet && targets+=(fleet_sim)
{ want recovery || [ "$part" = slow ]; } && targets+=(recovery_bench)
want fleet-real && targets+=(fleet_real)
cmake --build build/bench -j"$(nproc)" --target "${targets[@]}" >/dev/null
b=build/bench/bench
work=$PWD/build/bench/work
delivery=(--feed "$b/bench_feed.so" --write-vorlan build/bench/write_vorlan.so
  --collector build/bench/collector/vorlan-collector)
rm -rf "$work"
mkdir -p "$work"

if [ "$quick" = 1 ]; then
  events=(--benchmark_min_time=0.05 --benchmark_repetitions=3)
  daemon=(--values 10000 --reads 5 --interval 0.25 --rounds 1)
  scan=(--extra 1000 --seconds 1 --daemon-reads 1)
  spool=(--mb 8 --rounds 3)
  compress=(--reads=2 --rounds=1)
else
  events=(--benchmark_min_time=0.5 --benchmark_repetitions=7)
  daemon=(--values 10000 --reads 20 --interval 0.25 --rounds 5)
  scan=(--extra 1000,4000 --seconds 5 --daemon-reads 3)
  spool=(--mb 16 --rounds 9)
  compress=(--reads=6 --rounds=3)
fi

if want goals; then
echo "== Goal 1: formatting one event, value lists read from memory (10,000 lists, one read of the load generator)"
"$b/event_bench" --lists=10000 "${events[@]}" --benchmark_enable_random_interleaving=true \
  --benchmark_display_aggregates_only=true --benchmark_color=false
echo
echo "== Goal 1: formatting one event, value lists in the cache (400 lists, as a write thread meets one just queued)"
"$b/event_bench" --lists=400 "${events[@]}" --benchmark_enable_random_interleaving=true \
  --benchmark_display_aggregates_only=true --benchmark_color=false
echo
echo "== Goal 2: the CPU a writer adds to the daemon"
"$b/daemon_bench" --load-plugin "$b/bench_load.so" --write-vorlan build/bench/write_vorlan.so \
  --collector "$b/bench-count-collector" --work "$work/daemon" "${daemon[@]}"
echo
echo "== Goal 3: taskwatch's scan of /proc"
"$b/scan_bench" --load-plugin "$b/bench_load.so" --taskwatch build/bench/taskwatch.so --work "$work/scan" "${scan[@]}"
echo
echo "== Goal 4: how long the daemon's threads wait in write_vorlan while the collector hangs"
"$b/writer_wait" --seconds="$([ "$quick" = 1 ] && echo 2 || echo 10)" --timeout=2
echo
echo "== Goal 5: batches to write_vorlan's disk spool and back, against the disk's own sequential write rate"
"$b/spool_bench" --dir "$work/spool" --batch-kib 64,1024 "${spool[@]}"
echo
echo "== Gzip of the HTTP bodies: zlib against libdeflate on the plug-in's batches"
"$b/compress_bench" "${compress[@]}"
fi

if want fleet; then
  [ "$part" = all ] && echo
  echo "== The fleet after an outage: 2,000 simulated senders (the sender's own decision unit) against one collector"
  if [ "$quick" = 1 ]; then
    "$b/fleet_sim" --hosts 200
  else
    "$b/fleet_sim"
  fi
fi

if want recovery || [ "$part" = slow ]; then
  [ "$part" = all ] && echo
  q=(); [ "$quick" = 1 ] && q=(--quick)
  if [ "$part" != slow ]; then
    echo "== One host after an outage: the real daemon and write_vorlan against vorlan-collector, before and new"
    "$b/recovery_bench" --part recovery "${delivery[@]}" --work "$work/recovery" "${q[@]}"
    echo
  fi
  echo "== One host with a one-hour backlog in its spool: the collector at once, then holding each request 50 ms"
  "$b/recovery_bench" --part slow "${delivery[@]}" --work "$work/slow" "${q[@]}"
fi

if want fleet-real; then
  [ "$part" = all ] && echo
  q=(); [ "$quick" = 1 ] && q=(--quick)
  echo "== A fleet of real daemons after an outage, beside the fleet simulator's figures for the same shape"
  "$b/fleet_real" "${delivery[@]}" --fleet-sim "$b/fleet_sim" --work "$work/fleet-real" "${q[@]}"
fi
