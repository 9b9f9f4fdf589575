# The Debian package, built with `cpack -G DEB` in a build tree: both
# plug-ins in the daemon's plug-in directory (their own install rules), the
# local collector and the spool tool in /usr/bin, and the example
# configuration, the README and its screenshot under /usr/share/doc/collectd-vorlan.
set(VORLAN_PACKAGE_NAME collectd-vorlan)
set(VORLAN_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${VORLAN_PACKAGE_NAME})
install(FILES README.md DESTINATION ${VORLAN_DOC_DIR})
install(FILES docs/collector-page.png DESTINATION ${VORLAN_DOC_DIR}/docs)
install(FILES examples/collectd.conf examples/write_vorlan.conf examples/taskwatch.conf
        DESTINATION ${VORLAN_DOC_DIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VORLAN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "collectd-vorlan maintainers <maintainers@users.noreply.c-seed-deb25e57.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "collectd plug-ins write_vorlan and taskwatch, a local event collector and a spool tool")
set(CPACK_PACKAGE_DESCRIPTION
    "write_vorlan sends every value of the daemon as a JSON metric event, with
compact names and dimensions, to an event collector by HTTPS POST or UDP.
taskwatch counts the processes by state and reports CPU, memory, thread and
I/O figures of the processes it is told to watch. vorlan-collector is a
local stand-in for the event collector that shows what the daemon sends.
vorlan-spool shows what write_vorlan's disk spool holds.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The libraries the binaries link come from dpkg-shlibdeps; the plug-ins
# need the daemon, which no link names.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The collector's page serves Chart.js from libjs-chart.js, which no link names either.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "collectd-core (>= 5.12), libjs-chart.js")
include(CPack)
