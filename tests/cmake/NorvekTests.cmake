# How the project's native tests are registered with CTest.
include(GoogleTest)
include(${CMAKE_SOURCE_DIR}/tests/rig/RigTest.cmake)

# norvek_rig_gtest(<target>)
# Every test of a GoogleTest program becomes a CTest test of its own, run in its own process
# under the umockdev preload (one virtual bus per process), so CTest runs them side by side.
# Sanitizer options come from the environment of ctest (./run sets them).
# With FILTER <gtest filter>, only the cases it selects become tests of their own (the others are
# run by a test of the caller's).
function(norvek_rig_gtest target)
  cmake_parse_arguments(ARG "" "FILTER" "" ${ARGN})
  set(_filter)
  if(ARG_FILTER)
    set(_filter TEST_FILTER ${ARG_FILTER})
  endif()
  norvek_rig_preload(env)
  list(GET env 0 preload)   # LD_PRELOAD=...; one entry, since the discovery splits lists
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    ${_filter}
    PROPERTIES ENVIRONMENT "${preload}" TIMEOUT 180 LABELS native)
endfunction()

# norvek_gtest(<target>): a GoogleTest program that needs no virtual devices.
function(norvek_gtest target)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 180 LABELS native)
endfunction()
