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
# time of -O1 and where they find as much; the fuzzers at -O1, for speed. The ctest
# run at the end runs them with everything else.
sanitize=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug
          "-DCMAKE_C_FLAGS_DEBUG=-O0 -g" "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g")
cmake -S . -B build/asan "${sanitize[@]}" -DVORLAN_SANITIZE=ON >/dev/null
cmake --build build/asan -j"$jobs" --target unit_tests
cmake -S . -B build/tsan "${sanitize[@]}" -DVORLAN_TSAN=ON >/dev/null
cmake --build build/tsan -j"$jobs" --target write_vorlan_threads
cmake -S fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j"$jobs"

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAN_BENCH=ON -DVORLAN_ASAN_DIR="$PWD/build/asan" \
  -DVORLAN_TSAN_DIR="$PWD/build/tsan" -DVORLAN_FUZZ_DIR="$PWD/build/fuzz" >/dev/null
cmake --build build/test -j"$jobs"
ctest --test-dir build/test --output-on-failure -j"$jobs"
