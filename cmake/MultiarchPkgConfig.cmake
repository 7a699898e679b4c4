# norvek_multiarch_pkg_config(<triplet>), for toolchain files of another architecture on a
# Debian multiarch machine: pkg-config sees that architecture's modules and the
# architecture-independent ones, plus a umockdev-1.0 module of this build whose library folder
# holds only a link to that architecture's libumockdev.so.0. umockdev's development package
# exists for one architecture only: the machine's module serves with its library folder
# replaced, its header serves all.
function(norvek_multiarch_pkg_config triplet)
  set(_pc_dir "${CMAKE_BINARY_DIR}/${triplet}-pkgconfig")
  set(_library "/usr/lib/${triplet}/libumockdev.so.0")
  if(NOT EXISTS "${_library}")
    message(FATAL_ERROR "${_library} is missing: install libumockdev0 for ${triplet}")
  endif()
  file(MAKE_DIRECTORY "${_pc_dir}/lib")
  file(CREATE_LINK "${_library}" "${_pc_dir}/lib/libumockdev.so" SYMBOLIC)
  set(_machine_pc /usr/lib/x86_64-linux-gnu/pkgconfig/umockdev-1.0.pc)
  if(NOT EXISTS "${_machine_pc}")
    message(FATAL_ERROR "${_machine_pc} is missing: install libumockdev-dev")
  endif()
  file(READ "${_machine_pc}" _pc)
  string(REGEX REPLACE "(^|\n)libdir=[^\n]*" "\\1libdir=${_pc_dir}/lib" _pc "${_pc}")
  file(WRITE "${_pc_dir}/umockdev-1.0.pc.new" "${_pc}")
  file(COPY_FILE "${_pc_dir}/umockdev-1.0.pc.new" "${_pc_dir}/umockdev-1.0.pc" ONLY_IF_DIFFERENT)
  file(REMOVE "${_pc_dir}/umockdev-1.0.pc.new")
  set(ENV{PKG_CONFIG_LIBDIR} "${_pc_dir}:/usr/lib/${triplet}/pkgconfig:/usr/share/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
endfunction()
