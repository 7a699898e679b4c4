# What kind of binary a file is, for the JDK discovery and the toolchain files: a JVM of another
# kind cannot load the library, nor can a program of another kind link its libjvm.
include_guard(GLOBAL)

# norvek_elf_kind(<file> <out>): "<class>-<machine>" of an ELF file (class 1 or 2, e_machine in
# decimal), or "" when the file is no ELF file.
function(norvek_elf_kind file out)
  set(${out} "" PARENT_SCOPE)
  if(NOT EXISTS "${file}")
    return()
  endif()
  file(READ "${file}" _head LIMIT 20 HEX)
  if(NOT _head MATCHES "^7f454c46")
    return()
  endif()
  string(SUBSTRING "${_head}" 8 2 _class)
  string(SUBSTRING "${_head}" 10 2 _data)
  string(SUBSTRING "${_head}" 36 4 _machine)
  if(_data STREQUAL "01")  # little endian: the low byte comes first
    string(SUBSTRING "${_machine}" 2 2 _hi)
    string(SUBSTRING "${_machine}" 0 2 _lo)
  else()
    string(SUBSTRING "${_machine}" 0 2 _hi)
    string(SUBSTRING "${_machine}" 2 2 _lo)
  endif()
  math(EXPR _class_n "0x${_class}")
  math(EXPR _machine_n "0x${_hi}${_lo}")
  set(${out} "${_class_n}-${_machine_n}" PARENT_SCOPE)
endfunction()
