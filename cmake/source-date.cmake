# Release files carry the time of the last commit rather than the time they were made:
# cpack reads SOURCE_DATE_EPOCH and gives every file and archive member that time. A
# value in the environment wins; without git or a commit the files carry the build time.
find_package(Git QUIET)
set(DRAVEL_CPACK_PROJECT_CONFIG ${PROJECT_BINARY_DIR}/cpack-source-date.cmake)
file(CONFIGURE OUTPUT ${DRAVEL_CPACK_PROJECT_CONFIG} @ONLY CONTENT [[
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND EXISTS "@GIT_EXECUTABLE@")
  execute_process(COMMAND "@GIT_EXECUTABLE@" -C "@PROJECT_SOURCE_DIR@" log -1 --format=%ct
                  OUTPUT_VARIABLE dravel_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE dravel_git_failed ERROR_QUIET)
  if(NOT dravel_git_failed AND dravel_commit_time)
    set(ENV{SOURCE_DATE_EPOCH} "${dravel_commit_time}")
  endif()
endif()
]])
set(CPACK_PROJECT_CONFIG_FILE ${DRAVEL_CPACK_PROJECT_CONFIG})
