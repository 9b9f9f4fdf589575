# Suites that scripts/test.sh builds in build directories of their own, run
# from this build's ctest so that its summary covers everything:
#   VORLAN_ASAN_DIR  the unit tests under AddressSanitizer and UBSan
#   VORLAN_TSAN_DIR  the thread test under ThreadSanitizer
#   VORLAN_FUZZ_DIR  the fuzzers, VORLAN_FUZZ_SECONDS each
# A suite whose directory is not given is left out.
set(VORLAN_ASAN_DIR "" CACHE PATH "Build directory of the unit tests under ASan and UBSan")
set(VORLAN_TSAN_DIR "" CACHE PATH "Build directory of the thread test under TSan")
set(VORLAN_FUZZ_DIR "" CACHE PATH "Build directory of the fuzzers (fuzz/)")
set(VORLAN_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzzer runs in the test suite")

if(VORLAN_ASAN_DIR)
  add_test(NAME unit_asan_ubsan
    COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${VORLAN_ASAN_DIR} -L unit --output-on-failure --no-tests=error)
  set_tests_properties(unit_asan_ubsan PROPERTIES LABELS sanitize TIMEOUT 600)
endif()
if(VORLAN_TSAN_DIR)
  add_test(NAME threads_tsan
    COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${VORLAN_TSAN_DIR} -R "^write_vorlan_threads$" --output-on-failure
            --no-tests=error)
  set_tests_properties(threads_tsan PROPERTIES LABELS sanitize TIMEOUT 300)
endif()
if(VORLAN_FUZZ_DIR)
  include(${PROJECT_SOURCE_DIR}/fuzz/targets.cmake)
  foreach(name IN LISTS VORLAN_FUZZ_TARGETS)
    add_test(NAME fuzz_${name} COMMAND bash ${PROJECT_SOURCE_DIR}/fuzz/run.sh ${VORLAN_FUZZ_SECONDS} ${name})
    math(EXPR limit "${VORLAN_FUZZ_SECONDS} + 120")
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT ${limit}
      ENVIRONMENT "VORLAN_FUZZ_DIR=${VORLAN_FUZZ_DIR}")
  endforeach()
endif()
