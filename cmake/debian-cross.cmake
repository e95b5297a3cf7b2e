# What the Linux cross toolchains beside this file share. Debian's cross compiler for
# DRAVEL_TARGET_TRIPLE (package g++-TRIPLE) builds against its C library under /usr/TRIPLE;
# the target's Debian architecture DRAVEL_DEBIAN_ARCHITECTURE is added to dpkg, so that
# its own C library (libc6:ARCH) runs the programs built here under qemu-user-static
# (binary DRAVEL_QEMU) and tells dpkg-shlibdeps the package's dependencies, and other
# libraries of it (such as libbenchmark-dev:ARCH) are found under /usr/lib/TRIPLE:
#   dpkg --add-architecture ARCH && apt-get update && apt-get install libc6:ARCH
# (qemu's -L /usr/TRIPLE would mix the cross loader with that C library.)
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${DRAVEL_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DRAVEL_TARGET_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${DRAVEL_TARGET_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT EXISTS /usr/lib/${DRAVEL_TARGET_TRIPLE}/libc.so.6)
  message(FATAL_ERROR "The C library of ${DRAVEL_DEBIAN_ARCHITECTURE} is missing: dpkg --add-architecture "
                      "${DRAVEL_DEBIAN_ARCHITECTURE} && apt-get update && apt-get install libc6:${DRAVEL_DEBIAN_ARCHITECTURE}")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${DRAVEL_QEMU})
