# SharedMemoryTest: real System V segments through the natives, in a JVM. It runs twice: as it
# is, and in a private IPC namespace, where it can also make a segment with identifier 0.
add_dependencies(norvek_java_tests norvek_shm_probe)
norvek_java_test(CLASS norvek.tests.SharedMemoryTest
  JVM_ARGS -Dnorvek.shm.probe.lib=$<TARGET_FILE:norvek_shm_probe>)
norvek_java_test(CLASS norvek.tests.SharedMemoryTest
  NAME java.SharedMemoryTest.privateIpc
  JAVA ${CMAKE_SOURCE_DIR}/tests/shm/run_in_private_ipc.sh
  ENVIRONMENT NORVEK_SHM_JAVA=${NORVEK_JAVA}
  JVM_ARGS -Dnorvek.shm.probe.lib=$<TARGET_FILE:norvek_shm_probe>)
