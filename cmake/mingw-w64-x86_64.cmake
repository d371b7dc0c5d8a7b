# Cross-compiling for Windows x64 with Debian's MinGW-w64 toolchain (the posix thread model,
# which std::thread and std::mutex need). Binaries link libgcc, libstdc++ and winpthread
# statically so they run under Wine or on a bare Windows without extra DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARN_MINGW_TRIPLE}-windres)

# Libraries are taken from the MinGW-w64 system root and from the prefix scripts/mingw-deps.sh
# fills with what Debian has no MinGW build of (zstd, libsodium).
set(TARN_MINGW_DEPS_PREFIX ${CMAKE_CURRENT_LIST_DIR}/../build/mingw-deps/prefix)
cmake_path(NORMAL_PATH TARN_MINGW_DEPS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${TARN_MINGW_TRIPLE} ${TARN_MINGW_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Built test programs run through Wine (ctest and test discovery use this).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
