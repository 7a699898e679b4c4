# The USB vendors the library serves besides the product family's own (FAMILY_VENDOR_ID), in
# the order discovery tests them after it. The library is compiled with this list
# (native/build_settings.h.in), and the udev rules are made from it (cmake/UdevRules.cmake).
set(NORVEK_OTHER_VENDOR_IDS 0x0483 0x08CA 0x5543 0x172F)

# A device of this vendor, or with this product ID, is in firmware-update mode. The vendor makes
# far more than pen devices, so of it the udev rules give the desktop user only this product.
set(NORVEK_DFU_VENDOR_ID 0x0483)
set(NORVEK_DFU_PRODUCT_ID 0xDF11)
