# vd_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# One GoogleTest executable, registered with CTest test by test. The default
# label is "unit".
#
# Every such test requires the fixture vd_munge: one munged for the whole
# run, started before the first test and stopped after the last, whose
# directory the tests get as VD_TEST_MUNGE_DIR (tests/support/munge_daemon.h).
# Its socket lives under /tmp, which the test users can reach wherever the
# build tree is, at a name fixed by the build tree.
include_guard(GLOBAL)
include(GoogleTest)

string(MD5 vd_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${vd_build_hash}" 0 12 vd_build_hash)
set(VD_TEST_MUNGE_DIR "/tmp/vd-test-munge-${vd_build_hash}" CACHE INTERNAL "the test run's munged")
add_test(NAME vd_munged_start
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/support/munge_daemon.sh start ${VD_TEST_MUNGE_DIR})
add_test(NAME vd_munged_stop
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/support/munge_daemon.sh stop ${VD_TEST_MUNGE_DIR})
set_tests_properties(vd_munged_start PROPERTIES FIXTURES_SETUP vd_munge LABELS "fixture" TIMEOUT 300)
set_tests_properties(vd_munged_stop PROPERTIES FIXTURES_CLEANUP vd_munge LABELS "fixture" TIMEOUT 300)

function(vd_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Test programs stay beside their sources' build folder, out of bin/.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE vdapi common GTest::gtest GTest::gtest_main ${ARG_LIBS})
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}"
               FIXTURES_REQUIRED vd_munge
               ENVIRONMENT "VD_TEST_MUNGE_DIR=${VD_TEST_MUNGE_DIR}"
    # Listing the tests runs the program while the rest of the build runs.
    DISCOVERY_TIMEOUT 300)
endfunction()
