# Included by tests/java/CMakeLists.txt: the JVM tests of what is installed.

# The rules of a build for another family vendor, made by the same script as the build's own.
set(_other_rules ${CMAKE_BINARY_DIR}/tests/packaging/70-norvek-9abc.rules)
add_custom_command(
  OUTPUT ${_other_rules}
  COMMAND ${CMAKE_COMMAND} -DFAMILY_VENDOR_ID=0x9ABC -DRULES=${_other_rules}
          -P ${CMAKE_SOURCE_DIR}/cmake/UdevRules.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/UdevRules.cmake ${CMAKE_SOURCE_DIR}/cmake/SupportedVendors.cmake
  VERBATIM)
add_custom_target(norvek_other_udev_rules ALL DEPENDS ${_other_rules})

# Each rule against the library's discovery, in a JVM with virtual devices.
norvek_java_test(CLASS norvek.tests.UdevRulesTest
  JVM_ARGS -Dnorvek.family.vid=${FAMILY_VENDOR_ID}
           -Dnorvek.udev.rules=${NORVEK_UDEV_RULES}
           -Dnorvek.udev.rules.9abc=${_other_rules})
