# The page's WebAssembly, built with Debian's emscripten. Its JavaScript optimizer runs on the
# installed Node.js and finds that Node.js's modules only through NODE_PATH, so every call of
# the compiler and the linker gets it here rather than from the user's shell.
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
set(DRAVEL_NODE_MODULES /usr/share/nodejs)
set(ENV{NODE_PATH} ${DRAVEL_NODE_MODULES})
set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=${DRAVEL_NODE_MODULES})
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=${DRAVEL_NODE_MODULES})
