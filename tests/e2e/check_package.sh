#!/usr/bin/env bash
# Builds the Debian package from a configured build tree with CPack and
# checks what it holds: both plug-ins in the daemon's plug-in directory
# exporting module_register alone, the collector, the examples, the docs, the
# manual pages (each opened with man), the package's dependencies, no
# maintainer scripts, and what lintian, Debian's own checker, says of it.
set -euo pipefail
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)
echo "package: $deb"
contents=$(dpkg-deb -c "$deb")
fail=0
want() {
  if ! grep -qE "$1" <<<"$contents"; then
    echo "missing from the package: $1"
    fail=1
  fi
}
want ' \./usr/lib/collectd/write_vorlan\.so$'
if [ -e "$build/taskwatch.so" ]; then want ' \./usr/lib/collectd/taskwatch\.so$'; fi
want ' \./usr/bin/vorlan-collector$'
want ' \./usr/bin/vorlan-spool$'
doc=$(dpkg-deb -f "$deb" Package)
want " \./usr/share/doc/$doc/examples/collectd\.conf$"
want " \./usr/share/doc/$doc/README\.md$"
want " \./usr/share/doc/$doc/docs/collector-page\.png$"
want " \./usr/share/doc/$doc/docs/configuration\.md$"
want " \./usr/share/doc/$doc/changelog\.gz$"
want " \./usr/share/doc/$doc/copyright$"
pages=(man5/write_vorlan.5 man5/taskwatch.5 man1/vorlan-collector.1 man1/vorlan-spool.1)
for page in "${pages[@]}"; do want " \./usr/share/man/$page\.gz$"; done
if grep -E ' \./usr/(local|lib/x86_64|include)|/tests?/' <<<"$contents"; then
  echo "the package holds files it should not"
  fail=1
fi

depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for dep in collectd-core libcurl4 libc6 libjs-chart.js; do
  grep -q "$dep" <<<"$depends" || { echo "not among the dependencies: $dep"; fail=1; }
done

# The plug-ins as installed export module_register and nothing else.
dpkg-deb -x "$deb" "$out/root"
for so in "$out"/root/usr/lib/collectd/*.so; do
  exports=$(nm -D --defined-only "$so" | awk '{print $3}' | sort -u)
  if [ "$exports" != "module_register" ]; then
    echo "$so exports: $exports"
    fail=1
  fi
done
# The help is read whole before it is searched: grep -q stops reading at
# the first match, and a program still writing would die of SIGPIPE.
help=$("$out/root/usr/bin/vorlan-collector" --help) && grep -q '^Usage: vorlan-collector' <<<"$help" ||
  { echo "the packaged collector does not run"; fail=1; }
help=$("$out/root/usr/bin/vorlan-spool" --help) && grep -q '^Usage: vorlan-spool' <<<"$help" ||
  { echo "the packaged spool tool does not run"; fail=1; }
# Every page opens, and man has nothing to say of its roff.
for page in "${pages[@]}"; do
  file=$out/root/usr/share/man/$page.gz
  [ -e "$file" ] || continue
  text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$file" 2>"$out/man.err") || true
  name=$(basename "$page" | cut -d. -f1)
  if ! grep -q "^NAME" <<<"$text" || ! grep -qE "^ +$name " <<<"$text" || [ -s "$out/man.err" ]; then
    echo "man does not show $page as a page with its NAME line:"
    cat "$out/man.err"
    fail=1
  fi
done

# The plug-ins are no libraries of the dynamic linker: nothing calls ldconfig.
dpkg-deb -e "$deb" "$out/control"
for script in preinst postinst prerm postrm triggers; do
  [ ! -e "$out/control/$script" ] || { echo "the package has a $script:"; cat "$out/control/$script"; fail=1; }
done

# lintian: no error and no warning (info and pedantic notes are shown, and pass).
lintian_args=(--fail-on error,warning --info)
[ "$(id -u)" -ne 0 ] || lintian_args+=(--allow-root)
lintian "${lintian_args[@]}" "$deb" || { echo "lintian refuses the package"; fail=1; }
exit $fail
