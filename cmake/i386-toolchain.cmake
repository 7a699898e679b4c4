# 32-bit x86 build on an x86_64 Debian machine with the i386 multiarch packages installed
# (tests/i386/run_i386.sh installs them):
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake
#
# Compilers are the machine's own with -m32; libraries, pkg-config modules and the JDK are the
# i386 ones. umockdev's development package exists for one architecture only: its header serves
# both, and the umockdev-1.0 module is rewritten here to name the i386 library.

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
  if(DEFINED ENV{JAVA_HOME})
    set(_norvek_jdk64 "$ENV{JAVA_HOME}")
  else()
    find_program(_norvek_javac javac NO_CACHE)
    if(NOT _norvek_javac)
      message(FATAL_ERROR "No JDK on this machine (no javac on the PATH): install default-jdk, "
                          "or name the 32-bit JDK with -DNORVEK_I386_JDK=<dir>")
    endif()
    get_filename_component(_norvek_jdk64 "${_norvek_javac}" REALPATH)
    get_filename_component(_norvek_jdk64 "${_norvek_jdk64}/../.." ABSOLUTE)
  endif()
  set(_norvek_jdk_version "")
  if(EXISTS "${_norvek_jdk64}/release")
    file(STRINGS "${_norvek_jdk64}/release" _norvek_release REGEX "^JAVA_VERSION=")
    string(REGEX REPLACE "^JAVA_VERSION=\"([0-9]+).*" "\\1" _norvek_jdk_version
           "${_norvek_release}")
  endif()
  if(NOT _norvek_jdk_version MATCHES "^[0-9]+$")
    message(FATAL_ERROR "The JDK ${_norvek_jdk64} names no JAVA_VERSION in its release file: "
                        "name the 32-bit JDK with -DNORVEK_I386_JDK=<dir>")
  endif()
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

  # pkg-config sees the i386 modules and the arch-independent ones, plus a umockdev-1.0 module
  # of this build whose library folder holds only a link to the i386 libumockdev.so.0.
  set(_norvek_pc_dir "${CMAKE_BINARY_DIR}/i386-pkgconfig")
  set(NORVEK_I386_UMOCKDEV_LIBRARY /usr/lib/i386-linux-gnu/libumockdev.so.0 CACHE FILEPATH
      "The i386 umockdev library (package libumockdev0:i386)")
  if(NOT EXISTS "${NORVEK_I386_UMOCKDEV_LIBRARY}")
    message(FATAL_ERROR "${NORVEK_I386_UMOCKDEV_LIBRARY} is missing: install libumockdev0:i386")
  endif()
  file(MAKE_DIRECTORY "${_norvek_pc_dir}/lib")
  file(CREATE_LINK "${NORVEK_I386_UMOCKDEV_LIBRARY}" "${_norvek_pc_dir}/lib/libumockdev.so"
       SYMBOLIC)
  # The machine's module (libumockdev-dev, amd64) with its library folder replaced.
  set(_norvek_umockdev_pc /usr/lib/x86_64-linux-gnu/pkgconfig/umockdev-1.0.pc)
  if(NOT EXISTS "${_norvek_umockdev_pc}")
    message(FATAL_ERROR "${_norvek_umockdev_pc} is missing: install libumockdev-dev")
  endif()
  file(READ "${_norvek_umockdev_pc}" _norvek_pc)
  string(REGEX REPLACE "(^|\n)libdir=[^\n]*" "\\1libdir=${_norvek_pc_dir}/lib" _norvek_pc
         "${_norvek_pc}")
  file(WRITE "${_norvek_pc_dir}/umockdev-1.0.pc.new" "${_norvek_pc}")
  file(COPY_FILE "${_norvek_pc_dir}/umockdev-1.0.pc.new" "${_norvek_pc_dir}/umockdev-1.0.pc"
       ONLY_IF_DIFFERENT)
  file(REMOVE "${_norvek_pc_dir}/umockdev-1.0.pc.new")
  set(ENV{PKG_CONFIG_LIBDIR}
      "${_norvek_pc_dir}:/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
endif()
