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
    ${CMAKE_CURRENT_LIST_DIR}/spool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport.cpp)
