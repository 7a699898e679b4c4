# HandleWidthTest: native instance handles, segment handles and the logged "%d"/"%ld" values at
# the pointer width of the JVM, so on 64-bit and 32-bit builds alike. It uses the probe library of
# the shared-memory tests to remove its segment, and a udev database of the rig's own testbed for
# the subscription, without a display.
add_dependencies(norvek_java_tests norvek_shm_probe)
norvek_java_test(CLASS norvek.tests.HandleWidthTest
  JVM_ARGS -Dnorvek.family.vid=${FAMILY_VENDOR_ID}
           -Dnorvek.shm.probe.lib=$<TARGET_FILE:norvek_shm_probe>
  PROPERTIES ENVIRONMENT_MODIFICATION "DISPLAY=unset:" TIMEOUT 120)
