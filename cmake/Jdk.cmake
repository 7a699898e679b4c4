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

# The server VM's libjvm, which the java launcher runs, for programs that host a JVM themselves:
# JAVA_JVM_LIBRARY may name another VM (the client VM of the 32-bit JDK, which does not even link).
get_filename_component(_norvek_jvm_dir "${JAVA_JVM_LIBRARY}" DIRECTORY)
get_filename_component(_norvek_jvm_dir "${_norvek_jvm_dir}" DIRECTORY)
if(EXISTS "${_norvek_jvm_dir}/server/libjvm.so")
  set(NORVEK_SERVER_JVM_LIBRARY "${_norvek_jvm_dir}/server/libjvm.so")
else()
  set(NORVEK_SERVER_JVM_LIBRARY "${JAVA_JVM_LIBRARY}")
endif()

# The JVM that runs the Java tests, and every other JDK of the machine's architecture, on which
# the JVM tests run as well (not the benchmarks).
set(NORVEK_JAVA ${Java_JAVA_EXECUTABLE} CACHE FILEPATH "JVM that runs the Java tests")
if(NOT DEFINED NORVEK_OTHER_JAVAS)
  set(_others "")
  get_filename_component(_main_java "${NORVEK_JAVA}" REALPATH)
  file(GLOB _candidates /usr/lib/jvm/*/bin/java)
  foreach(_candidate ${_candidates})
    get_filename_component(_real "${_candidate}" REALPATH)
    if(_real STREQUAL _main_java OR _real MATCHES "i386|i686")
      continue()
    endif()
    list(APPEND _others "${_real}")
  endforeach()
  list(REMOVE_DUPLICATES _others)
  set(NORVEK_OTHER_JAVAS "${_others}" CACHE STRING "Further JVMs that run the Java tests")
endif()
