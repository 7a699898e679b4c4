# The part the ARM toolchain files share (cmake/arm64-toolchain.cmake, cmake/armhf-toolchain.cmake):
# clang for the target (--target), lld and the llvm binary tools, the target's Debian multiarch
# packages as libraries and pkg-config modules, the target's JDK as the JVM of the tests, and
# qemu-user running what the build runs. tests/cross/run_cross.sh installs all of it.
#
# Set before including: NORVEK_CROSS_TRIPLET (GNU triplet, also the multiarch folder),
# CMAKE_SYSTEM_PROCESSOR, NORVEK_CROSS_DEBIAN_ARCH, NORVEK_CROSS_QEMU (the emulator's names:
# qemu-<cpu>-static, qemu-<cpu>) and NORVEK_CROSS_FLAGS (code generation flags for the target).
#
# GNU cross compilers are not used: the Debian packages of gcc-<target> conflict with
# g++-multilib, which the 32-bit x86 build needs.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${NORVEK_CROSS_TRIPLET})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${NORVEK_CROSS_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${NORVEK_CROSS_TRIPLET})
set(CMAKE_C_FLAGS_INIT "${NORVEK_CROSS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${NORVEK_CROSS_FLAGS}")
foreach(_kind EXE SHARED MODULE)
  set(CMAKE_${_kind}_LINKER_FLAGS_INIT "-fuse-ld=lld")
endforeach()
foreach(_tool AR RANLIB NM OBJCOPY OBJDUMP READELF STRIP)
  string(TOLOWER "${_tool}" _name)
  set(CMAKE_${_tool} llvm-${_name} CACHE FILEPATH "llvm ${_name} for the target")
endforeach()

# Libraries and headers of the target's multiarch folders only.
include(${CMAKE_CURRENT_LIST_DIR}/MultiarchFindRoot.cmake)

# GNUInstallDirs gives a cross build plain "lib"; the multiarch folder keeps the library (and its
# package) beside the other architectures', in the target JVM's <libdir>/jni.
set(CMAKE_INSTALL_LIBDIR "lib/${NORVEK_CROSS_TRIPLET}" CACHE PATH
    "Object code libraries (multiarch)")

# Test programs run through the emulator; programs that scripts start (help2man, with_xvfb.sh,
# the JVM of the Java tests) through binfmt_misc, which run_cross.sh registers.
# qemu-user-static names the emulator qemu-<cpu>-static (Debian 12, 13); where qemu-user itself
# is built static (Debian testing), it is qemu-<cpu>.
find_program(NORVEK_CROSS_EMULATOR NAMES ${NORVEK_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${NORVEK_CROSS_EMULATOR})

# The target's JDK: its JNI headers and libjvm for find_package(JNI) and its java for the tests;
# the machine's own javac and jar compile the classes (byte code is the same everywhere, and
# they run at full speed).
# Unless named, they are the machine's JDK and the target's of the same feature version.
if(NOT NORVEK_CROSS_JDK OR NOT NORVEK_HOST_JDK)
  include(${CMAKE_CURRENT_LIST_DIR}/HostJdk.cmake)
  norvek_host_jdk(_norvek_jdk64 _norvek_jdk_version "-DNORVEK_CROSS_JDK=<dir>")
  set(NORVEK_CROSS_JDK
      /usr/lib/jvm/java-${_norvek_jdk_version}-openjdk-${NORVEK_CROSS_DEBIAN_ARCH} CACHE PATH
      "The target's JDK")
  set(NORVEK_HOST_JDK ${_norvek_jdk64} CACHE PATH "The JDK that compiles the Java classes")
endif()
set(ENV{JAVA_HOME} "${NORVEK_CROSS_JDK}")
set(JAVA_HOME "${NORVEK_CROSS_JDK}")

get_property(_norvek_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _norvek_in_try_compile)
  foreach(_tool JAVA JAVAC JAR JAVADOC JAVAH)
    string(TOLOWER "${_tool}" _name)
    if(EXISTS "${NORVEK_HOST_JDK}/bin/${_name}")
      set(Java_${_tool}_EXECUTABLE "${NORVEK_HOST_JDK}/bin/${_name}" CACHE FILEPATH "")
    endif()
  endforeach()
  set(NORVEK_JAVA "${NORVEK_CROSS_JDK}/bin/java" CACHE FILEPATH "JVM that runs the Java tests")
  set(NORVEK_OTHER_JAVAS "" CACHE STRING "Further JVMs that run the Java tests")
  include(${CMAKE_CURRENT_LIST_DIR}/MultiarchPkgConfig.cmake)
  norvek_multiarch_pkg_config(${NORVEK_CROSS_TRIPLET})
endif()
