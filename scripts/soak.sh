#!/usr/bin/env bash
# The fault soak (see "The fault soak" in docs/testing.md): installs what it needs
# (Debian 12, as root), builds the plug-ins, the local collector and the
# soak's driver in build/soak, and runs it. Its options go to the driver:
#   --seed N         the schedule's seed (default: a new one, printed)
#   --minutes M      how long the faults go on (default 10)
#   --rate R         numbered values a second (default 100)
#   --collectors N   local collectors, 127.0.0.1 and on (default 3)
#   --keep           keep the work directory even when the ledger balances
#   --work DIR       the work directory (default build/soak/tests/soak/work/soak-<seed>)
# It ends with the ledger; a run that does not balance prints its seed and
# the command that runs the same schedule again, and exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
cmake -S . -B build/soak -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/soak -j"$(nproc)" --target vorlan-soak >/dev/null
exec build/soak/tests/soak/vorlan-soak "$@"
