# Cross-compiles for 64-bit ARM Linux (Debian arm64) with g++-aarch64-linux-gnu; test
# programs run under qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DRAVEL_TARGET_TRIPLE aarch64-linux-gnu)
set(DRAVEL_QEMU qemu-aarch64-static)
set(DRAVEL_DEBIAN_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
