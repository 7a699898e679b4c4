# 64-bit ARM (Debian arm64) build on an x86_64 Debian machine with the arm64 multiarch packages,
# tests run under qemu-user (tests/cross/run_cross.sh arm64 installs and registers what is needed):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/arm64-toolchain.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(NORVEK_CROSS_TRIPLET aarch64-linux-gnu)
set(NORVEK_CROSS_DEBIAN_ARCH arm64)
set(NORVEK_CROSS_QEMU qemu-aarch64-static qemu-aarch64)
set(NORVEK_CROSS_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/CrossToolchain.cmake)
