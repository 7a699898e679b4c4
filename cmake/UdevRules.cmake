# The udev rules that give the user of the seat access to the USB devices the library serves
# (TAG+="uaccess", which systemd-logind turns into an ACL), and the package's trigger of the
# devices already attached. Both are made from cmake/SupportedVendors.cmake, the list the library
# is compiled with.
#
# As a script:
#   cmake -DFAMILY_VENDOR_ID=0x4E56 -DRULES=70-norvek.rules \
#         [-DPOSTINST_TEMPLATE=packaging/postinst.in -DPOSTINST=postinst] -P cmake/UdevRules.cmake
# RULES receives the rules; POSTINST, when given, the template with @NORVEK_UDEV_TRIGGER_LINES@
# replaced by the udevadm calls that trigger the devices the rules match again.

include(${CMAKE_CURRENT_LIST_DIR}/SupportedVendors.cmake)

# "0x4E56" -> "4e56", as sysfs shows IDs.
function(_norvek_sysfs_id value out)
  math(EXPR _n "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${_n}" 2 -1 _hex)
  string(TOLOWER "${_hex}" _hex)
  string(LENGTH "${_hex}" _length)
  while(_length LESS 4)
    string(PREPEND _hex "0")
    math(EXPR _length "${_length} + 1")
  endwhile()
  set(${out} "${_hex}" PARENT_SCOPE)
endfunction()

function(norvek_write_udev_rules family_vendor_id rules_file postinst_template postinst)
  math(EXPR _dfu_vendor "${NORVEK_DFU_VENDOR_ID}")
  _norvek_sysfs_id(${NORVEK_DFU_PRODUCT_ID} _dfu_product)
  set(_rules "# USB pen devices served by libNorvek: the user of the seat may open them.\n")
  string(APPEND _rules "# Made at build time from the library's vendor list (FAMILY_VENDOR_ID ${family_vendor_id}).\n")
  set(_trigger "")
  foreach(_vendor ${family_vendor_id} ${NORVEK_OTHER_VENDOR_IDS})
    _norvek_sysfs_id(${_vendor} _id)
    set(_match "ATTR{idVendor}==\"${_id}\"")
    set(_trigger_match "--attr-match=idVendor=${_id}")
    math(EXPR _value "${_vendor}")
    if(_value EQUAL _dfu_vendor)
      string(APPEND _match ", ATTR{idProduct}==\"${_dfu_product}\"")
      string(APPEND _trigger_match " --attr-match=idProduct=${_dfu_product}")
    endif()
    string(APPEND _rules
           "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ${_match}, TAG+=\"uaccess\"\n")
    string(APPEND _trigger
           "    udevadm trigger --action=change --subsystem-match=usb ${_trigger_match} || true\n")
  endforeach()
  file(WRITE "${rules_file}" "${_rules}")
  if(postinst)
    set(NORVEK_UDEV_TRIGGER_LINES "${_trigger}")
    configure_file("${postinst_template}" "${postinst}" @ONLY)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT FAMILY_VENDOR_ID OR NOT RULES)
    message(FATAL_ERROR "usage: cmake -DFAMILY_VENDOR_ID=0x4E56 -DRULES=FILE "
                        "[-DPOSTINST_TEMPLATE=FILE -DPOSTINST=FILE] -P UdevRules.cmake")
  endif()
  norvek_write_udev_rules(${FAMILY_VENDOR_ID} "${RULES}" "${POSTINST_TEMPLATE}" "${POSTINST}")
endif()
