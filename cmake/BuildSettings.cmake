# Build settings compiled into the library. Nothing of this is read at run time.
include(${CMAKE_CURRENT_LIST_DIR}/SupportedVendors.cmake)

set(FAMILY_VENDOR_ID "0x4E56" CACHE STRING
    "USB vendor ID of the product family (16-bit hexadecimal, e.g. 0x4E56)")
set(DFU_MARKER_TEXT "NorvekFW" CACHE STRING
    "Text (exactly 8 characters) that the manufacturer string of a firmware-update device must hold")

if(NOT FAMILY_VENDOR_ID MATCHES "^0[xX][0-9a-fA-F]+$")
  message(FATAL_ERROR "FAMILY_VENDOR_ID must be a hexadecimal value like 0x4E56, not '${FAMILY_VENDOR_ID}'")
endif()
math(EXPR _norvek_vid "${FAMILY_VENDOR_ID}")
if(_norvek_vid GREATER 65535)
  message(FATAL_ERROR "FAMILY_VENDOR_ID must fit in 16 bits, not '${FAMILY_VENDOR_ID}'")
endif()
foreach(_other ${NORVEK_OTHER_VENDOR_IDS})
  math(EXPR _other_value "${_other}")
  if(_norvek_vid EQUAL _other_value)
    message(FATAL_ERROR "FAMILY_VENDOR_ID must differ from the other supported vendor IDs (${_other})")
  endif()
endforeach()

# The list as a C++ initializer, for build_settings.h.
list(JOIN NORVEK_OTHER_VENDOR_IDS ", " _norvek_others)
set(NORVEK_SUPPORTED_VENDOR_IDS_INITIALIZER "FAMILY_VENDOR_ID, ${_norvek_others}")
list(LENGTH NORVEK_OTHER_VENDOR_IDS _norvek_vendor_count)
math(EXPR NORVEK_SUPPORTED_VENDOR_COUNT "${_norvek_vendor_count} + 1")

string(LENGTH "${DFU_MARKER_TEXT}" _norvek_marker_length)
if(NOT _norvek_marker_length EQUAL 8)
  message(FATAL_ERROR "DFU_MARKER_TEXT must be exactly 8 characters long; '${DFU_MARKER_TEXT}' has ${_norvek_marker_length}")
endif()
if(DFU_MARKER_TEXT MATCHES "[\"\\\\]")
  message(FATAL_ERROR "DFU_MARKER_TEXT must not contain a double quote or a backslash")
endif()
