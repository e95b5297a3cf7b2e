#!/usr/bin/env bash
# Builds the fast path's equivalence tests with emscripten and WebAssembly SIMD and runs
# them under Node.js: the WebAssembly SIMD kernel, as the scalar one, must give the plain
# loop's bytes on every format, rate and length the native builds check. The page converts
# on one thread (resample_range_fast, chunk by chunk), so the threaded split is not built
# here.
# Needs Debian's emscripten, nodejs and googletest.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/wasm-kernels
mkdir -p "$out"
# Debian's emscripten runs its optimizer with the system's Node.js modules.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
gtest=/usr/src/googletest/googletest
common=(-std=c++20 -O2 -msimd128 -I"$gtest/include")
[ -f "$out/gtest-all.o" ] || em++ "${common[@]}" -I"$gtest" -c "$gtest/src/gtest-all.cc" -o "$out/gtest-all.o"
[ -f "$out/gtest_main.o" ] || em++ "${common[@]}" -c "$gtest/src/gtest_main.cc" -o "$out/gtest_main.o"
em++ "${common[@]}" -I. -ffp-contract=off -fno-fast-math -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror \
  wav/*.cpp dsp/resampler.cpp dsp/binade_runs.cpp dsp/kernel*.cpp dsp/fast_resampler.cpp \
  tests/fast_resampler_test.cpp tests/binade_runs_test.cpp "$out/gtest-all.o" "$out/gtest_main.o" \
  -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=4GB -sENVIRONMENT=node -o "$out/dsp_tests.js"
# Where Node.js has fetch, this emscripten loads the .wasm file with it, which takes no path.
node --no-experimental-fetch "$out/dsp_tests.js" --gtest_brief=1
node --no-experimental-fetch "$out/dsp_tests.js" --gtest_list_tests | grep -q WasmSimd128 ||
  { echo "the WebAssembly SIMD kernel was not built"; exit 1; }
