#!/usr/bin/env bash
# Runs the fuzzers for a bounded time each, over their seed corpus:
#   bash fuzz/run.sh [--build] <seconds> [target...]
# --build first configures and builds them (clang, in build/fuzz, or in
# $VORLAN_FUZZ_DIR). Without targets, every one runs, one after the other.
# What the fuzzers add to the corpus goes to a scratch directory, never into
# fuzz/corpus. A finding fails the run and leaves its input in
# <build dir>/findings/<target>-crash-...; the fuzzer binary replays it:
#   build/fuzz/fuzz_<target> build/fuzz/findings/<file>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${VORLAN_FUZZ_DIR:-$here/../build/fuzz}

if [ "${1:-}" = "--build" ]; then
  shift
  cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$build" -j"$(nproc)"
fi
seconds=${1:?usage: fuzz/run.sh [--build] <seconds> [target...]}
shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  read -r -a targets <<<"$(sed -n 's/^set(VORLAN_FUZZ_TARGETS \(.*\))$/\1/p' "$here/targets.cmake")"
fi

mkdir -p "$build/findings"
for t in "${targets[@]}"; do
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # -timeout: one input taking 10 s is a finding too. The seed corpus comes
  # second: libFuzzer writes what it finds into the first directory only.
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t-" "$scratch" "$here/corpus/$t"
  rm -rf "$scratch"
  trap - EXIT
done
