# 32-bit x86 build on an x86_64 Debian machine with the i386 multiarch packages installed
# (tests/i386/run_i386.sh installs them):
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake
#
# Compilers are the machine's own with -m32; libraries, pkg-config modules and the JDK are the
# i386 ones. umockdev's development package exists for one architecture only: its header serves
# both, and the umockdev-1.0 module is rewritten to name the i386 library
# (cmake/MultiarchPkgConfig.cmake).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)

# Libraries and headers of the target's multiarch folders only.
include(${CMAKE_CURRENT_LIST_DIR}/MultiarchFindRoot.cmake)

# GNUInstallDirs gives a cross build plain "lib"; the multiarch folder keeps the i386 library
# (and its package) beside the amd64 one, in the i386 JVM's <libdir>/jni.
set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
    "Object code libraries (multiarch)")

# The binaries run here as they are: no emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR "")

# The 32-bit JDK: its JNI headers and libjvm for find_package(JNI) (cmake/Jdk.cmake takes the
# JDK of JAVA_HOME), its java for the tests, and no other JVM for them. Unless named, it is the
# i386 OpenJDK of the same feature version as the machine's 64-bit JDK (JAVA_HOME, else the one
# of the javac on the PATH). Without it the configuration stops: FindJNI would otherwise go on
# to a 64-bit JDK, which no 32-bit program can link.
if(NOT NORVEK_I386_JDK)
  include(${CMAKE_CURRENT_LIST_DIR}/HostJdk.cmake)
  norvek_host_jdk(_norvek_jdk64 _norvek_jdk_version "-DNORVEK_I386_JDK=<dir>")
  set(NORVEK_I386_JDK "/usr/lib/jvm/java-${_norvek_jdk_version}-openjdk-i386" CACHE PATH
      "32-bit JDK")
endif()
# Its VM (the server VM, else the client or the Zero VM, which is all that some i386 JDKs have)
# must be an ELF32 i386 library: class 1, machine 3 (EM_386).
include(${CMAKE_CURRENT_LIST_DIR}/ElfKind.cmake)
set(_norvek_i386_jvm "${NORVEK_I386_JDK}/lib/server/libjvm.so")
foreach(_norvek_vm client zero)
  if(NOT EXISTS "${_norvek_i386_jvm}")
    set(_norvek_i386_jvm "${NORVEK_I386_JDK}/lib/${_norvek_vm}/libjvm.so")
  endif()
endforeach()
norvek_elf_kind("${_norvek_i386_jvm}" _norvek_i386_jvm_kind)
if(NOT _norvek_i386_jvm_kind STREQUAL "1-3")
  get_filename_component(_norvek_i386_jdk_name "${NORVEK_I386_JDK}" NAME)
  if(_norvek_i386_jdk_name MATCHES "^java-([0-9]+)-openjdk-i386$")
    set(_norvek_i386_package "openjdk-${CMAKE_MATCH_1}-jdk:i386")
  else()
    set(_norvek_i386_package "an i386 JDK")
  endif()
  message(FATAL_ERROR
          "No 32-bit JDK at ${NORVEK_I386_JDK} (${_norvek_i386_jvm} is missing or no i386 "
          "library): install ${_norvek_i386_package}, or name another one with "
          "-DNORVEK_I386_JDK=<dir>")
endif()
set(ENV{JAVA_HOME} "${NORVEK_I386_JDK}")
set(JAVA_HOME "${NORVEK_I386_JDK}")

get_property(_norvek_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _norvek_in_try_compile)
  set(NORVEK_JAVA "${NORVEK_I386_JDK}/bin/java" CACHE FILEPATH "JVM that runs the Java tests")
  set(NORVEK_OTHER_JAVAS "" CACHE STRING "Further JVMs that run the Java tests")

  include(${CMAKE_CURRENT_LIST_DIR}/MultiarchPkgConfig.cmake)
  norvek_multiarch_pkg_config(i386-linux-gnu)
endif()
