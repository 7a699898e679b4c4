# OutputNativesTest: commands and firmware-update requests through the natives, in a JVM. The
# build settings reach it as properties, so that its virtual devices match the library's.
norvek_java_test(CLASS norvek.tests.OutputNativesTest
  JVM_ARGS -Dnorvek.family.vid=${FAMILY_VENDOR_ID} -Dnorvek.dfu.marker=${DFU_MARKER_TEXT})
