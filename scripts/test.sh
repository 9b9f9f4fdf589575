#!/usr/bin/env bash
# The test command: installs what the tests need (Debian 12, as root), builds
# the plug-ins and the tests, and runs them. Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test

jobs=$(nproc)
# The sanitizer suites and the fuzzers build in directories of their own,
# with clang, and only what they run: the unit tests under ASan and UBSan,
# the thread test under TSan, at -O0, which builds in less than half the
# time of -O1 and where they find as much; the fuzzers at -O1, for speed.
# They are configured here and built by their own ctest entries, beside the
# end-to-end tests (cmake/hardening_suites.cmake).
sanitize=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug
          "-DCMAKE_C_FLAGS_DEBUG=-O0 -g" "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g")
cmake -S . -B build/asan "${sanitize[@]}" -DVORLAN_SANITIZE=ON >/dev/null
cmake -S . -B build/tsan "${sanitize[@]}" -DVORLAN_TSAN=ON >/dev/null
cmake -S fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null

# The test build is optimized as the package is, without debug information:
# on two cores that is a sixth of its compile time, and the sanitizer builds
# carry -g for the reports that need it.
optimized=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")
# VORLAN_SUITE_NICE: the niceness of those builds, 15 unless set (0 on a
# machine busy with other work, where a nice build would time out).
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo "${optimized[@]}" -DVORLAN_BENCH=ON -DVORLAN_ASAN_DIR="$PWD/build/asan" \
  -DVORLAN_TSAN_DIR="$PWD/build/tsan" -DVORLAN_FUZZ_DIR="$PWD/build/fuzz" \
  -DVORLAN_SUITE_NICE="${VORLAN_SUITE_NICE:-15}" >/dev/null
cmake --build build/test -j"$jobs"
# Most tests wait on daemons, collectors and timers rather than compute:
# three at a time per processor; the benchmarks claim two slots each (their
# PROCESSORS), the longest tests start first (their COST).
ctest --test-dir build/test --output-on-failure -j"$((jobs * 3))"
