# Run by cpack after it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS): writes the
# Multi-Arch field, which CPack knows nothing of, into each package's control file. The
# package is unpacked and built again with its files, modes and checksums as they were.
find_program(_dpkg_deb dpkg-deb REQUIRED)
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${_dpkg_deb} -f ${_deb} Package OUTPUT_VARIABLE _name
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(_value "")
  foreach(_entry IN LISTS NORVEK_DEBIAN_MULTIARCH)
    if(_entry MATCHES "^${_name}=(.*)$")
      set(_value "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(_value STREQUAL "")
    message(STATUS "${_name}: no Multi-Arch field (${NORVEK_DEBIAN_MULTIARCH})")
    continue()
  endif()
  set(_tree "${_deb}.tree")
  file(REMOVE_RECURSE "${_tree}")
  execute_process(COMMAND ${_dpkg_deb} -R ${_deb} ${_tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${_tree}/DEBIAN/control" _control)
  string(REGEX REPLACE "(^|\n)Multi-Arch: [^\n]*" "" _control "${_control}")
  string(STRIP "${_control}" _control)
  string(APPEND _control "\nMulti-Arch: ${_value}\n")
  file(WRITE "${_tree}/DEBIAN/control" "${_control}")
  execute_process(COMMAND ${_dpkg_deb} --root-owner-group -Zxz --build ${_tree} ${_deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${_tree}")
endforeach()
