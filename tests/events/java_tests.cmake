# Event notification in a real JVM. Each test program runs in a umockdev testbed of its own
# (java_in_testbed.sh), so that the udev database directory the library watches,
# $UMOCKDEV_DIR/dev/.udev/db, is private to it and the machine's /dev is never watched. Programs
# that need a display get a private Xvfb server (PRIVATE_XVFB: in namespaces of their own, see
# with_xvfb.sh --private); the others run with no DISPLAY at all.
function(_events_java_test class name)
  cmake_parse_arguments(E "XVFB;PRIVATE_XVFB" "" "" ${ARGN})
  set(env NORVEK_EVENTS_JAVA=${NORVEK_JAVA})
  if(E_XVFB)
    list(APPEND env NORVEK_EVENTS_XVFB=1)
  elseif(E_PRIVATE_XVFB)
    list(APPEND env NORVEK_EVENTS_XVFB=private)
  endif()
  norvek_java_test(CLASS norvek.tests.${class} NAME ${name}
    JAVA ${CMAKE_SOURCE_DIR}/tests/events/java_in_testbed.sh
    ENVIRONMENT ${env}
    PROPERTIES ENVIRONMENT_MODIFICATION "DISPLAY=unset:" TIMEOUT 120)
endfunction()

_events_java_test(EventsSubscriptionTest java.EventsSubscriptionTest)
_events_java_test(HotPlugTest java.HotPlugTest)
_events_java_test(HotPlugTimingTest java.HotPlugTimingTest)
_events_java_test(HotPlugReentryTest java.HotPlugReentryTest)
_events_java_test(DisplayChangeTest java.DisplayChangeTest XVFB)
_events_java_test(DisplayReentryTest java.DisplayReentryTest XVFB)
# Kills its X server and starts others on the same display, which must be its own (root only).
_events_java_test(DisplayServerLossTest java.DisplayServerLossTest PRIVATE_XVFB)
# bench/java/norvek/tests/EventsBenchmark.java: prints figures and asserts nothing (about 25 s);
# "ctest -LE benchmark" leaves it out.
_events_java_test(EventsBenchmark benchmark.EventsBenchmark XVFB)
set_tests_properties(benchmark.EventsBenchmark PROPERTIES LABELS "java;benchmark")

# A virtual USB device through the rig's own testbed in this JVM (VirtualUsb), no umockdev-run.
norvek_java_test(CLASS norvek.tests.EventsDeviceTest
  JVM_ARGS -Dnorvek.family.vid=${FAMILY_VENDOR_ID}
  PROPERTIES ENVIRONMENT_MODIFICATION "DISPLAY=unset:" TIMEOUT 120)
_events_java_test(SwingCoexistenceTest java.SwingCoexistenceTest XVFB)

# The udev database directories of the machine itself, each layout in a private mount namespace
# of its own (java_in_udev_namespace.sh; skipped where no namespace can be made).
foreach(_layout run both)
  norvek_java_test(CLASS norvek.tests.UdevDatabaseTest NAME java.UdevDatabaseTest.${_layout}
    JAVA ${CMAKE_SOURCE_DIR}/tests/events/java_in_udev_namespace.sh
    ENVIRONMENT NORVEK_EVENTS_JAVA=${NORVEK_JAVA} NORVEK_UDEV_LAYOUT=${_layout}
    JVM_ARGS -Dnorvek.udev.layout=${_layout}
    PROPERTIES ENVIRONMENT_MODIFICATION "DISPLAY=unset:" TIMEOUT 120)
endforeach()
