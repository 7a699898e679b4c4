# 32-bit ARM, hard float (Debian armhf) build on an x86_64 Debian machine with the armhf multiarch
# packages, tests run under qemu-user (tests/cross/run_cross.sh armhf installs and registers what
# is needed):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(NORVEK_CROSS_TRIPLET arm-linux-gnueabihf)
set(NORVEK_CROSS_DEBIAN_ARCH armhf)
set(NORVEK_CROSS_QEMU qemu-arm-static qemu-arm)
# Debian's armhf baseline: ARMv7-A, Thumb-2, VFPv3-D16, hard-float calling convention.
set(NORVEK_CROSS_FLAGS "-march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=hard")
# What qemu-user (7.2 and 10.0) lacks for 32-bit ARM: the real-time signals of the directory watches
# arrive with si_fd 0, and the JVM's directory listings of a 64-bit file system fail with
# EOVERFLOW. The tests that need either skip themselves.
set(NORVEK_EMULATOR_LIMITS "si_fd;dir64" CACHE STRING "What the emulator of the tests lacks")
include(${CMAKE_CURRENT_LIST_DIR}/CrossToolchain.cmake)
