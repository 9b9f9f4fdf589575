# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): adds to Depends
# the packages of the libraries the binaries link, found by dpkg-shlibdeps.
# CPack's own CPACK_DEBIAN_PACKAGE_SHLIBDEPS does the same, but it also
# writes postinst and postrm scripts that call ldconfig for every shared
# object under /usr/lib, and the plug-ins in /usr/lib/collectd are no
# library of the dynamic linker's. VORLAN_PACKED_BINARIES, the built
# binaries, comes from the file that includes this one.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(work ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps)
file(MAKE_DIRECTORY ${work}/debian)
file(WRITE ${work}/debian/control "Source: ${CPACK_PACKAGE_NAME}\n\nPackage: ${CPACK_PACKAGE_NAME}\nArchitecture: any\n")
execute_process(COMMAND dpkg-shlibdeps -O ${VORLAN_PACKED_BINARIES}
  WORKING_DIRECTORY ${work} RESULT_VARIABLE status OUTPUT_VARIABLE found ERROR_VARIABLE said)
# The plug-ins' calls into the daemon resolve in no library: dpkg-shlibdeps
# warns of each, and that is expected.
if(NOT status EQUAL 0 OR NOT found MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps found no dependencies of ${VORLAN_PACKED_BINARIES}: ${said}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, ${CMAKE_MATCH_1}")
