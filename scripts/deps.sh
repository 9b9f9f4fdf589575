#!/usr/bin/env bash
# Installs the Debian 12 packages that a job needs: "run" (the daemon and the
# plug-ins' build) or "test" (that, plus everything the test suite uses).
set -euo pipefail

run_packages=(
  ca-certificates cmake g++ make pkg-config
  collectd-core collectd-dev libcurl4-openssl-dev
  libcpp-httplib-dev nlohmann-json3-dev libssl-dev
  zlib1g-dev  # the local collector inflates gzip bodies
  libdeflate-dev  # write_vorlan gzips its HTTP bodies
  dpkg-dev file  # the Debian package: cpack finds the binaries' dependencies with them
  libjs-chart.js  # the charting library the collector's page serves
  go-md2man python3  # the manual pages, made from docs/ at build time
)
test_packages=(
  "${run_packages[@]}"
  libgtest-dev libbenchmark-dev openssl
  clang libclang-rt-14-dev
  libyajl2 procps
  chromium chromium-driver python3-selenium  # the collector's page, tested in a headless browser
  lintian  # Debian's checker, run on the package
)

case "${1:-}" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The daemon's package must not start a system-wide collectd: the jobs
  # start their own with their own configuration.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
