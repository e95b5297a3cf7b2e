# Install rules, and the release files built from them.
#   cmake --install BUILD --prefix P       P/bin/dravel and P/share/man/man1/dravel.1
#   DRAVEL_DEBIAN_PACKAGE=ON, then cpack   dravel_VERSION_ARCH.deb (with dravel.html)
#   DRAVEL_WINDOWS_ARCHIVE=ON, then cpack  dravel-VERSION-windows-x86_64.zip (likewise)
# Built twice from the same commit, anywhere and at any time, each gives the same bytes.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/source-date.cmake)

if(DRAVEL_DEBIAN_PACKAGE OR DRAVEL_WINDOWS_ARCHIVE)
  include(${CMAKE_CURRENT_LIST_DIR}/web-page.cmake)
endif()

if(DRAVEL_WINDOWS_ARCHIVE)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-archive.cmake)
  return()
endif()

install(TARGETS dravel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT DRAVEL_DEBIAN_PACKAGE)
  install(FILES doc/dravel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  return()
endif()

set(DRAVEL_PACKAGE_CONTACT "the dravel developers <dravel@example.org>" CACHE STRING
    "Maintainer of the Debian package (keep doc/changelog's signature line in step)")

# Debian wants the manual page and the changelog compressed without a name or time stamp,
# so that the same sources give the same package.
find_program(DRAVEL_GZIP gzip REQUIRED)
set(DRAVEL_DEBIAN_DIR ${PROJECT_BINARY_DIR}/debian-files)
function(dravel_gzip_for_package source compressed)
  get_filename_component(plain ${compressed} NAME_WLE)
  add_custom_command(
    OUTPUT ${DRAVEL_DEBIAN_DIR}/${compressed}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${DRAVEL_DEBIAN_DIR}/${plain}
    COMMAND ${DRAVEL_GZIP} -9nf ${DRAVEL_DEBIAN_DIR}/${plain}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
endfunction()
dravel_gzip_for_package(doc/dravel.1 dravel.1.gz)
dravel_gzip_for_package(doc/changelog changelog.gz)
add_custom_target(dravel_debian_files ALL DEPENDS ${DRAVEL_DEBIAN_DIR}/dravel.1.gz ${DRAVEL_DEBIAN_DIR}/changelog.gz)

# The copyright file in Debian's machine-readable format, carrying the licence text of LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE dravel_license)
string(REGEX REPLACE "^.*\n(Permission is hereby granted)" "\\1" dravel_license "${dravel_license}")
string(REGEX REPLACE "\n+$" "" dravel_license "${dravel_license}")
string(REGEX REPLACE "\n\n" "\n.\n" dravel_license "${dravel_license}")
string(REGEX REPLACE "\n" "\n " dravel_license "${dravel_license}")
file(CONFIGURE OUTPUT ${DRAVEL_DEBIAN_DIR}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: dravel
Upstream-Contact: ${DRAVEL_PACKAGE_CONTACT}

Files: *
Copyright: 2026 the dravel developers
License: Expat
 ${dravel_license}
")

install(FILES ${DRAVEL_DEBIAN_DIR}/dravel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${DRAVEL_DEBIAN_DIR}/copyright ${DRAVEL_DEBIAN_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${DRAVEL_WEB_PAGE} DESTINATION ${CMAKE_INSTALL_DATADIR}/dravel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dravel)
set(CPACK_PACKAGE_VENDOR "the dravel developers")
set(CPACK_PACKAGE_CONTACT "${DRAVEL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "converter from PCM WAV files to 16 kHz 6-bit raw streams")
set(CPACK_PACKAGE_DESCRIPTION
    "dravel reads one uncompressed PCM WAV file (8 or 16 bit, mono or stereo, any
sample rate) and writes a headerless stream beside it: mono, 16000 samples per
second, one signed byte per sample holding -32 to +31, padded to whole 256-byte
blocks. voice.wav becomes voice.raw.

The output bytes are fixed: the same input gives the same stream with every
build, so stored outputs stay valid.")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The Debian architecture: the cross toolchain's, or the machine's own. It also names the
# staging folder, so that packages for several architectures can be made side by side.
if(NOT DRAVEL_DEBIAN_ARCHITECTURE)
  find_program(DRAVEL_DPKG dpkg REQUIRED)
  execute_process(COMMAND ${DRAVEL_DPKG} --print-architecture OUTPUT_VARIABLE DRAVEL_DEBIAN_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DRAVEL_DEBIAN_ARCHITECTURE})
set(CPACK_PACKAGE_FILE_NAME dravel_${PROJECT_VERSION}_${DRAVEL_DEBIAN_ARCHITECTURE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
