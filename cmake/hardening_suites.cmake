# Suites that build in directories of their own (configured by
# scripts/test.sh) and are run from this build's ctest, so that its summary
# covers everything:
#   VORLAN_ASAN_DIR  the unit tests under AddressSanitizer and UBSan
#   VORLAN_TSAN_DIR  the thread test under ThreadSanitizer
#   VORLAN_FUZZ_DIR  the fuzzers, VORLAN_FUZZ_SECONDS each
# A suite whose directory is not given is left out. Each builds what it runs
# inside its own test, at a low priority (VORLAN_SUITE_NICE): the
# end-to-end tests, which mostly wait for daemons and collectors, run beside
# these builds instead of after them, and keep the processor first. A build
# takes one of ctest's slots, not two, so that the long end-to-end tests
# start with the builds rather than once one of them ends, and do not end
# last. On a machine busy with other work a nice build gets next to nothing
# and times out: VORLAN_SUITE_NICE=0 there.
set(VORLAN_ASAN_DIR "" CACHE PATH "Build directory of the unit tests under ASan and UBSan")
set(VORLAN_TSAN_DIR "" CACHE PATH "Build directory of the thread test under TSan")
set(VORLAN_FUZZ_DIR "" CACHE PATH "Build directory of the fuzzers (fuzz/)")
# Each run replays the seed corpus first, then explores; longer runs are
# bash fuzz/run.sh --build SECONDS.
set(VORLAN_FUZZ_SECONDS 15 CACHE STRING "Seconds each fuzzer runs in the test suite")
set(VORLAN_SUITE_NICE 15 CACHE STRING "Niceness of the suites' builds in the test suite")

# vorlan_suite_build(<dir> <target>): the command line that builds it quietly.
function(vorlan_suite_build out dir target)
  set(${out} nice -n ${VORLAN_SUITE_NICE} ${CMAKE_COMMAND} --build ${dir} --target ${target} -j2 -- --quiet PARENT_SCOPE)
endfunction()

if(VORLAN_ASAN_DIR)
  vorlan_suite_build(build_asan ${VORLAN_ASAN_DIR} unit_tests)
  add_test(NAME unit_asan_ubsan
    COMMAND sh -c "\"$0\" \"$@\" >/dev/null && exec ${CMAKE_CTEST_COMMAND} --test-dir ${VORLAN_ASAN_DIR} -L unit -j2 --output-on-failure --no-tests=error"
            ${build_asan})
  set_tests_properties(unit_asan_ubsan PROPERTIES LABELS sanitize TIMEOUT 900 COST 1000)
endif()
if(VORLAN_TSAN_DIR)
  vorlan_suite_build(build_tsan ${VORLAN_TSAN_DIR} write_vorlan_threads)
  add_test(NAME threads_tsan
    COMMAND sh -c "\"$0\" \"$@\" >/dev/null && exec ${CMAKE_CTEST_COMMAND} --test-dir ${VORLAN_TSAN_DIR} -R '^write_vorlan_threads$' --output-on-failure --no-tests=error"
            ${build_tsan})
  set_tests_properties(threads_tsan PROPERTIES LABELS sanitize TIMEOUT 600 COST 900)
endif()
if(VORLAN_FUZZ_DIR)
  include(${PROJECT_SOURCE_DIR}/fuzz/targets.cmake)
  vorlan_suite_build(build_fuzz ${VORLAN_FUZZ_DIR} all)
  add_test(NAME fuzz_build COMMAND ${build_fuzz})
  set_tests_properties(fuzz_build PROPERTIES LABELS fuzz TIMEOUT 900 COST 950 FIXTURES_SETUP fuzzers)
  foreach(name IN LISTS VORLAN_FUZZ_TARGETS)
    add_test(NAME fuzz_${name} COMMAND bash ${PROJECT_SOURCE_DIR}/fuzz/run.sh ${VORLAN_FUZZ_SECONDS} ${name})
    math(EXPR limit "${VORLAN_FUZZ_SECONDS} + 120")
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT ${limit} FIXTURES_REQUIRED fuzzers
      ENVIRONMENT "VORLAN_FUZZ_DIR=${VORLAN_FUZZ_DIR}")
  endforeach()
endif()
