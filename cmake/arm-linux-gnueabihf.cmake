# Cross-compiles for 32-bit ARM Linux with hardware floating point (Debian armhf) with
# g++-arm-linux-gnueabihf; test programs run under qemu-arm-static.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(DRAVEL_TARGET_TRIPLE arm-linux-gnueabihf)
set(DRAVEL_QEMU qemu-arm-static)
set(DRAVEL_DEBIAN_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
