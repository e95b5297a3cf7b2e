# What the Linux cross toolchains beside this file share: Debian's cross compiler for
# DRAVEL_TARGET_TRIPLE (package g++-TRIPLE), its C library under /usr/TRIPLE, and programs
# built for the target run under qemu-user-static (binary DRAVEL_QEMU) with that library.
# Libraries of the target's Debian architecture installed through multiarch (such as
# libbenchmark-dev:arm64, and libc6:arm64, which dpkg-shlibdeps needs to name the
# package's dependencies) are found under /usr/lib/TRIPLE.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${DRAVEL_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DRAVEL_TARGET_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${DRAVEL_TARGET_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${DRAVEL_QEMU} -L /usr/${DRAVEL_TARGET_TRIPLE})
