# norvek_man_page(<program> <custom target> <name line>)
# The manual page of a program of this project, made from its --help and --version by running
# the program just built (the 32-bit build's program runs on its x86_64 host as it is, an ARM
# build's through the emulator that binfmt_misc names for its binaries). Compressed without a time
# stamp, as Debian packages carry manual pages, and installed with the programs (component
# "tools"). <name line> is the page's NAME text after "<program> - ". Every part of --help that
# starts with a line "Title:" (Exit status:, See also:, ...), which help2man makes a sub-section,
# becomes a section "TITLE" of its own, as a manual page has them.
include(GNUInstallDirs)
find_program(NORVEK_HELP2MAN help2man REQUIRED)
find_program(NORVEK_GZIP gzip REQUIRED)
find_program(NORVEK_SED sed REQUIRED)

function(norvek_man_page program target name)
  set(_man ${CMAKE_CURRENT_BINARY_DIR}/${program}.1)
  add_custom_command(
    OUTPUT ${_man} ${_man}.gz
    COMMAND ${NORVEK_HELP2MAN} --no-info --section=1 "--name=${name}"
            --output=${_man} $<TARGET_FILE:${program}>
    COMMAND ${NORVEK_SED} -i -e [[s/^\.SS "\(.*\):"$/.SH "\U\1"/]] ${_man}
    COMMAND ${NORVEK_GZIP} -9 -n -f -k ${_man}
    DEPENDS ${program}
    COMMENT "Manual page of ${program}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${_man}.gz)
  install(FILES ${_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()
