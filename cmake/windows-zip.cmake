# Run by cpack after its ZIP generator: packs the staged folder CPACK_TEMPORARY_DIRECTORY
# again into the package file, holding CPACK_DRAVEL_ARCHIVE_FILES in that order, each with
# the time of SOURCE_DATE_EPOCH (or the build time) and no owner.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(time "@$ENV{SOURCE_DATE_EPOCH}")
else()
  string(TIMESTAMP time "@%s")
endif()
get_filename_component(folder ${CPACK_TEMPORARY_DIRECTORY} NAME)
set(members "")
foreach(name IN LISTS CPACK_DRAVEL_ARCHIVE_FILES)
  execute_process(COMMAND touch -d ${time} ${CPACK_TEMPORARY_DIRECTORY}/${name} COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND members ${folder}/${name})
endforeach()
file(REMOVE ${CPACK_PACKAGE_FILES})
# -X leaves out the owner and the extra time fields, -D the folder's own entry; the times
# in a zip are local times, so they are written in UTC.
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${CPACK_DRAVEL_ZIP} -q -X -D -9 ${CPACK_PACKAGE_FILES} ${members}
                WORKING_DIRECTORY ${CPACK_TEMPORARY_DIRECTORY}/.. COMMAND_ERROR_IS_FATAL ANY)
