# The spool's units: the plug-in's, and the operator's tool (vorlan-spool)
# builds them a second time on their own.
set(WRITE_VORLAN_SPOOL_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/spool_check.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spool_dir.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spool_format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spool_progress.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spool_read.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spool_scan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spool_write.cpp)
# The units of write_vorlan, for the plug-in and for everything that links
# them on their own: the unit tests, the fuzzers and the benchmarks.
set(WRITE_VORLAN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/compress.cpp
    ${CMAKE_CURRENT_LIST_DIR}/batch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pieces.cpp
    ${CMAKE_CURRENT_LIST_DIR}/plan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sender.cpp
    ${CMAKE_CURRENT_LIST_DIR}/event.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ledger.cpp
    ${CMAKE_CURRENT_LIST_DIR}/naming.cpp
    ${CMAKE_CURRENT_LIST_DIR}/own_values.cpp
    ${CMAKE_CURRENT_LIST_DIR}/secrets.cpp
    ${WRITE_VORLAN_SPOOL_SOURCES}
    ${CMAKE_CURRENT_LIST_DIR}/transport.cpp)
