# norvek_rig_test(NAME <name> COMMAND <cmd> [args...]
#                 [ENVIRONMENT <VAR=value>...] [LABELS <label>...] [TIMEOUT <seconds>]
#                 [WORKING_DIRECTORY <dir>])
#
# Registers a CTest test that runs under the umockdev preload library, so that a VirtualUsbBus
# created by the test serves /sys and /dev/bus/usb. With NORVEK_SANITIZE containing "address"
# (or "thread") the sanitizer runtime is put first in LD_PRELOAD, which the runtime insists on.
# Extra ENVIRONMENT entries are appended; give ASAN_OPTIONS/TSAN_OPTIONS there to override ours.

set(NORVEK_SANITIZE "" CACHE STRING
    "Sanitizers the build uses (e.g. address,undefined or thread); rig tests preload the runtime")
set(NORVEK_UMOCKDEV_PRELOAD "libumockdev-preload.so.0" CACHE STRING
    "umockdev preload library (a name or a full path, e.g. the i386 one for 32-bit builds)")

set(_NORVEK_RIG_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(_norvek_sanitizer_runtime lib out)
    execute_process(
        COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${lib}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT path OR NOT IS_ABSOLUTE "${path}")
        message(FATAL_ERROR "norvek_rig_test: ${CMAKE_CXX_COMPILER} does not know ${lib}")
    endif()
    set(${out} "${path}" PARENT_SCOPE)
endfunction()

function(norvek_rig_preload out_env)
    set(preload "")
    set(env "")
    if(NORVEK_SANITIZE MATCHES "address")
        _norvek_sanitizer_runtime(libasan.so asan)
        set(preload "${asan}")
        # Leak checking stays on for C++ tests; the JVM tests turn it off themselves.
        list(APPEND env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0")
        list(APPEND env "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    elseif(NORVEK_SANITIZE MATCHES "thread")
        _norvek_sanitizer_runtime(libtsan.so tsan)
        set(preload "${tsan}")
        list(APPEND env
            "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${_NORVEK_RIG_DIR}/tsan.supp")
    endif()
    if(preload)
        set(preload "${preload} ${NORVEK_UMOCKDEV_PRELOAD}")
    else()
        set(preload "${NORVEK_UMOCKDEV_PRELOAD}")
    endif()
    set(${out_env} "LD_PRELOAD=${preload}" ${env} PARENT_SCOPE)
endfunction()

function(norvek_rig_test)
    cmake_parse_arguments(ARG "" "NAME;TIMEOUT;WORKING_DIRECTORY" "COMMAND;ENVIRONMENT;LABELS" ${ARGN})
    if(NOT ARG_NAME OR NOT ARG_COMMAND)
        message(FATAL_ERROR "norvek_rig_test: NAME and COMMAND are required")
    endif()
    if(ARG_WORKING_DIRECTORY)
        add_test(NAME ${ARG_NAME} COMMAND ${ARG_COMMAND} WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
    else()
        add_test(NAME ${ARG_NAME} COMMAND ${ARG_COMMAND})
    endif()
    norvek_rig_preload(env)
    list(APPEND env ${ARG_ENVIRONMENT})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    set_tests_properties(${ARG_NAME} PROPERTIES
        ENVIRONMENT "${env}" TIMEOUT ${ARG_TIMEOUT} LABELS "rig;${ARG_LABELS}")
    if(NOT ARG_LABELS)
        set_tests_properties(${ARG_NAME} PROPERTIES LABELS rig)
    endif()
endfunction()
