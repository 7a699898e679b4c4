# The JDKs of the build, found in one place: the JDK whose JNI headers and libjvm the library
# and the tests build against, its javac and java, and the JVMs the Java tests run on.
#
# The build's JDK is the one in JAVA_HOME (the environment's, or the cache variable; the 32-bit
# toolchain sets both), else the JDK behind the javac on the PATH: FindJNI on its own may pick
# another JDK of the machine than FindJava.
include_guard(GLOBAL)

# norvek_jdk_of(<program> <out>): the home of the JDK that a java or javac program belongs to.
function(norvek_jdk_of program out)
  get_filename_component(_real "${program}" REALPATH)
  get_filename_component(_home "${_real}/../.." ABSOLUTE)
  set(${out} "${_home}" PARENT_SCOPE)
endfunction()

if(NOT DEFINED ENV{JAVA_HOME})
  if(JAVA_HOME)
    set(ENV{JAVA_HOME} "${JAVA_HOME}")
  else()
    find_program(NORVEK_JAVAC javac REQUIRED)
    norvek_jdk_of("${NORVEK_JAVAC}" _norvek_jdk)
    set(ENV{JAVA_HOME} "${_norvek_jdk}")
  endif()
endif()
find_package(JNI REQUIRED COMPONENTS JVM)
find_package(Java 17 REQUIRED COMPONENTS Development)
include(UseJava)
# Every class file is made for Java 17, whichever javac makes it: the Java tests run on each JDK
# of the machine, and the build's JDK may be the newest of them (Debian 13 with OpenJDK 25 beside
# its default 21).
set(CMAKE_JAVA_COMPILE_FLAGS --release 17)

# The server VM's libjvm, which the java launcher runs, for programs that host a JVM themselves:
# JAVA_JVM_LIBRARY may name another VM (the client VM of the 32-bit JDK, which does not even link).
get_filename_component(_norvek_jvm_dir "${JAVA_JVM_LIBRARY}" DIRECTORY)
get_filename_component(_norvek_jvm_dir "${_norvek_jvm_dir}" DIRECTORY)
if(EXISTS "${_norvek_jvm_dir}/server/libjvm.so")
  set(NORVEK_SERVER_JVM_LIBRARY "${_norvek_jvm_dir}/server/libjvm.so")
else()
  set(NORVEK_SERVER_JVM_LIBRARY "${JAVA_JVM_LIBRARY}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/ElfKind.cmake)

# The ELF kind the build makes, from the target's pointer size and processor: a JVM of any other
# kind cannot load the library.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_norvek_elf_class 2)
else()
  set(_norvek_elf_class 1)
endif()
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _norvek_processor)
if(_norvek_processor MATCHES "^(x86_64|amd64|i[3-6]86|x86)$")
  if(_norvek_elf_class EQUAL 2)
    set(_norvek_elf_machine 62)  # EM_X86_64
  else()
    set(_norvek_elf_machine 3)  # EM_386
  endif()
elseif(_norvek_processor MATCHES "^(aarch64|arm64)$")
  set(_norvek_elf_machine 183)  # EM_AARCH64
elseif(_norvek_processor MATCHES "^arm")
  set(_norvek_elf_machine 40)  # EM_ARM
else()
  set(_norvek_elf_machine "")
endif()
if(_norvek_elf_machine STREQUAL "")
  set(NORVEK_BUILD_ELF_KIND "")
else()
  set(NORVEK_BUILD_ELF_KIND "${_norvek_elf_class}-${_norvek_elf_machine}")
endif()

# The libjvm that programs hosting a JVM link against must be of the build's kind as well; a
# cached one of another JDK (an earlier configuration of this build directory) stops here too.
if(NORVEK_BUILD_ELF_KIND)
  norvek_elf_kind("${NORVEK_SERVER_JVM_LIBRARY}" _jvm_kind)
  if(NOT _jvm_kind STREQUAL NORVEK_BUILD_ELF_KIND)
    message(FATAL_ERROR
            "The JVM library ${NORVEK_SERVER_JVM_LIBRARY} (ELF ${_jvm_kind}) is not of the build's "
            "architecture (${CMAKE_SYSTEM_PROCESSOR}, ELF ${NORVEK_BUILD_ELF_KIND}): name that "
            "architecture's JDK with JAVA_HOME, in a new build directory")
  endif()
endif()

# The JVM that runs the Java tests, and every other JDK of the build's architecture (same ELF
# class and machine), on which the JVM tests run as well (not the benchmarks).
set(NORVEK_JAVA ${Java_JAVA_EXECUTABLE} CACHE FILEPATH "JVM that runs the Java tests")
if(NORVEK_BUILD_ELF_KIND)
  get_filename_component(_main_java "${NORVEK_JAVA}" REALPATH)
  norvek_elf_kind("${_main_java}" _main_kind)
  if(NOT _main_kind STREQUAL NORVEK_BUILD_ELF_KIND)
    message(FATAL_ERROR
            "The JVM ${NORVEK_JAVA} (ELF ${_main_kind}) is not of the build's architecture "
            "(${CMAKE_SYSTEM_PROCESSOR}, ELF ${NORVEK_BUILD_ELF_KIND}): install that "
            "architecture's JDK or name it with JAVA_HOME")
  endif()
endif()
if(NOT DEFINED NORVEK_OTHER_JAVAS)
  set(_others "")
  get_filename_component(_main_java "${NORVEK_JAVA}" REALPATH)
  file(GLOB _candidates /usr/lib/jvm/*/bin/java)
  foreach(_candidate ${_candidates})
    get_filename_component(_real "${_candidate}" REALPATH)
    if(_real STREQUAL _main_java)
      continue()
    endif()
    norvek_elf_kind("${_real}" _kind)
    if(NOT _kind STREQUAL NORVEK_BUILD_ELF_KIND)
      continue()
    endif()
    list(APPEND _others "${_real}")
  endforeach()
  list(REMOVE_DUPLICATES _others)
  set(NORVEK_OTHER_JAVAS "${_others}" CACHE STRING "Further JVMs that run the Java tests")
endif()
