# The Windows release: a zip archive whose folder holds dravel.exe, the licence, a README
# written for Windows users and the manual as plain text with the Windows build's facts,
# the text files with the CR LF line ends of Windows.
find_program(DRAVEL_GROFF groff REQUIRED)
set(DRAVEL_ARCHIVE_DIR ${PROJECT_BINARY_DIR}/archive-files)
set(dravel_windows_text ${CMAKE_CURRENT_LIST_DIR}/windows-text.cmake)
function(dravel_windows_text_file source text)
  add_custom_command(
    OUTPUT ${DRAVEL_ARCHIVE_DIR}/${text}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/${source} -DTEXT=${DRAVEL_ARCHIVE_DIR}/${text}
            -DGROFF=$<$<STREQUAL:${text},dravel.txt>:${DRAVEL_GROFF}> -P ${dravel_windows_text}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source} ${dravel_windows_text}
    VERBATIM)
endfunction()
dravel_windows_text_file(LICENSE LICENSE.txt)
dravel_windows_text_file(doc/windows-readme.txt README.txt)
dravel_windows_text_file(doc/dravel.1 dravel.txt)
add_custom_target(dravel_archive_files ALL DEPENDS ${DRAVEL_ARCHIVE_DIR}/LICENSE.txt ${DRAVEL_ARCHIVE_DIR}/README.txt
                                                   ${DRAVEL_ARCHIVE_DIR}/dravel.txt)

install(TARGETS dravel RUNTIME DESTINATION .)
install(FILES ${DRAVEL_ARCHIVE_DIR}/LICENSE.txt ${DRAVEL_ARCHIVE_DIR}/README.txt ${DRAVEL_ARCHIVE_DIR}/dravel.txt
              ${DRAVEL_WEB_PAGE} DESTINATION .)

# CPack's ZIP generator stages the files and packs them with the owner and the times of
# the build machine; cmake/windows-zip.cmake then packs them again without either.
find_program(DRAVEL_ZIP zip REQUIRED)
set(CPACK_GENERATOR ZIP)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/windows-zip.cmake)
set(CPACK_DRAVEL_ZIP ${DRAVEL_ZIP})
set(CPACK_DRAVEL_ARCHIVE_FILES dravel.exe README.txt dravel.txt LICENSE.txt dravel.html)
set(CPACK_PACKAGE_NAME dravel)
set(CPACK_PACKAGE_VENDOR "the dravel developers")
set(CPACK_PACKAGE_FILE_NAME dravel-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
include(CPack)
