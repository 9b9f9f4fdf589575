#!/usr/bin/env bash
# The main command: installs what it needs (Debian 12, as root), builds the
# plug-ins and the local collector, then runs the real collectd daemon with
# examples/collectd.conf against the local collector and shows the events
# as they arrive, and a live page of them at the address it prints. Ctrl-C
# stops the daemon (which sends what it still holds) and then the collector.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
conf=examples/collectd.conf

bash scripts/deps.sh run

build=build/run
echo "run: building in $build ..."
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAN_BUILD_TESTS=OFF >"$build/build.log" 2>&1 &&
  cmake --build "$build" -j"$(nproc)" >>"$build/build.log" 2>&1 || {
  cat "$build/build.log"
  exit 1
}

# The demo's own directory: the daemon's state, its plug-ins and the
# configuration that points at them.
demo=$repo/$build/demo
rm -rf "$demo"
mkdir -p "$demo/plugins"
# The daemon loads only regular files from its PluginDir, so these are
# copies: the built plug-ins and the daemon's own.
cp "$build/write_vorlan.so" "$build/taskwatch.so" "$demo/plugins/"
for p in cpu memory load interface df; do cp "/usr/lib/collectd/$p.so" "$demo/plugins/"; done
cat >"$demo/collectd.conf" <<EOF
# Made by scripts/run.sh: $conf with this demo's directories.
BaseDir "$demo"
PIDFile "$demo/collectd.pid"
PluginDir "$demo/plugins"
TypesDB "/usr/share/collectd/types.db"
Include "$repo/$conf"
EOF

# The collector takes the port and the token the example sends to; the
# token goes by file, not on the command line.
port=$(sed -n 's/^[[:space:]]*Port[[:space:]]*"\([0-9]*\)".*/\1/p' "$conf" | head -n 1)
(umask 077 && sed -n 's/^[[:space:]]*Token[[:space:]]*"\(.*\)".*/\1/p' "$conf" | head -n 1 >"$demo/token")
# The collector's page, on loopback.
page_port=8090

collector_pid=
collectd_pid=
stop_all() {
  trap - EXIT INT TERM
  # The daemon first, so that the collector still shows its last batch.
  if [ -n "$collectd_pid" ] && kill -0 "$collectd_pid" 2>/dev/null; then
    kill -TERM "$collectd_pid"
    wait "$collectd_pid" || true
  fi
  if [ -n "$collector_pid" ] && kill -0 "$collector_pid" 2>/dev/null; then
    kill -TERM "$collector_pid"
    wait "$collector_pid" || true
  fi
}
trap stop_all EXIT
trap 'echo; echo "run: stopping"; exit 130' INT TERM

# Both run in sessions of their own: Ctrl-C reaches this script alone, which
# then stops them in order.
setsid "$build/collector/vorlan-collector" --port "$port" --token-file "$demo/token" \
  --page-port "$page_port" --ready-file "$demo/collector.ready" &
collector_pid=$!
for _ in $(seq 100); do
  [ -e "$demo/collector.ready" ] && break
  kill -0 "$collector_pid" 2>/dev/null || { echo "run: the collector did not start" >&2; exit 1; }
  sleep 0.1
done

echo "run: the page of what the collector takes: http://127.0.0.1:$page_port/ (open it in a browser on this machine)"
echo "run: collectd with $conf; events follow (Ctrl-C stops)"
setsid /usr/sbin/collectd -f -C "$demo/collectd.conf" &
collectd_pid=$!
status=0
wait "$collectd_pid" || status=$?
collectd_pid=
echo "run: collectd ended with status $status" >&2
exit "$status"
