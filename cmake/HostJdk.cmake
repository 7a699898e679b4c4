# norvek_host_jdk(<jdk_var> <version_var> <option>), for toolchain files of another
# architecture: the machine's own JDK (JAVA_HOME, else the one of the javac on the PATH) and its
# feature version (17, 21, ...), read from its release file. The other architecture's JDK is
# the one of that version. <option> names the cache option that sets the other JDK instead, for
# the messages when there is no JDK to go by.
function(norvek_host_jdk jdk_var version_var option)
  if(DEFINED ENV{JAVA_HOME})
    set(_jdk "$ENV{JAVA_HOME}")
  else()
    find_program(_javac javac NO_CACHE)
    if(NOT _javac)
      message(FATAL_ERROR "No JDK on this machine (no javac on the PATH): install default-jdk, "
                          "or name the JDK of the target with ${option}")
    endif()
    get_filename_component(_jdk "${_javac}" REALPATH)
    get_filename_component(_jdk "${_jdk}/../.." ABSOLUTE)
  endif()
  set(_version "")
  if(EXISTS "${_jdk}/release")
    file(STRINGS "${_jdk}/release" _release REGEX "^JAVA_VERSION=")
    string(REGEX REPLACE "^JAVA_VERSION=\"([0-9]+).*" "\\1" _version "${_release}")
  endif()
  if(NOT _version MATCHES "^[0-9]+$")
    message(FATAL_ERROR "The JDK ${_jdk} names no JAVA_VERSION in its release file: "
                        "name the JDK of the target with ${option}")
  endif()
  set(${jdk_var} "${_jdk}" PARENT_SCOPE)
  set(${version_var} "${_version}" PARENT_SCOPE)
endfunction()
