# dravel.html for the release files that ship it: the web preset's build of these same
# sources, made inside this build with the emscripten toolchain. Sets DRAVEL_WEB_PAGE.
include(ExternalProject)
set(DRAVEL_WEB_PAGE ${PROJECT_BINARY_DIR}/web-page/dravel.html)
ExternalProject_Add(dravel_web_page
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${PROJECT_BINARY_DIR}/web-page
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/emscripten.cmake -DCMAKE_BUILD_TYPE=Release
             -DBUILD_TESTING=OFF
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${DRAVEL_WEB_PAGE})
