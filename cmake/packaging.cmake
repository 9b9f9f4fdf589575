# The Debian package, built with `cpack -G DEB` in a build tree: both
# plug-ins in the daemon's plug-in directory (their own install rules), the
# local collector and the spool tool in /usr/bin, the manual pages
# (manpages.cmake), and under /usr/share/doc/collectd-vorlan the README,
# docs/ and its screenshot, the example configuration, the changelog and the
# copyright file. tests/e2e/check_package.sh checks it, lintian included.
set(VORLAN_PACKAGE_NAME collectd-vorlan)
set(VORLAN_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${VORLAN_PACKAGE_NAME})
install(FILES README.md DESTINATION ${VORLAN_DOC_DIR})
file(GLOB VORLAN_DOC_PAGES ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${VORLAN_DOC_PAGES} docs/collector-page.png DESTINATION ${VORLAN_DOC_DIR}/docs)
install(FILES examples/collectd.conf examples/write_vorlan.conf examples/taskwatch.conf
        DESTINATION ${VORLAN_DOC_DIR}/examples)
install(FILES packaging/copyright DESTINATION ${VORLAN_DOC_DIR})
# A native package's changelog is changelog.gz; its entry carries the
# project's version, so the two cannot disagree.
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${VORLAN_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VORLAN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "collectd-vorlan maintainers <maintainers@users.noreply.c-seed-deb25e57.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "collectd plug-ins write_vorlan and taskwatch, with a local collector")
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
# The plug-ins need the daemon, which no link names; the collector's page
# serves Chart.js from libjs-chart.js, which no link names either. The
# libraries the binaries link are added at pack time by cpack_depends.cmake.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "collectd-core (>= 5.12), libjs-chart.js")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(packed_binaries)
foreach(target write_vorlan taskwatch vorlan-collector vorlan-spool)
  if(TARGET ${target})
    list(APPEND packed_binaries "$<TARGET_FILE:${target}>")
  endif()
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/cpack_project.cmake CONTENT
     "set(VORLAN_PACKED_BINARIES \"${packed_binaries}\")\ninclude(${PROJECT_SOURCE_DIR}/cmake/cpack_depends.cmake)\n")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/cpack_project.cmake)
include(CPack)
