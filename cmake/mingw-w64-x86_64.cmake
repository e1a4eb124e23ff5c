# Toolchain for the Windows build: Debian's mingw-w64 g++ with POSIX threads (std::thread and
# std::mutex need them with g++ 12), x86-64, programs run under wine by ctest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZUVICHAT_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZUVICHAT_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZUVICHAT_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZUVICHAT_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZUVICHAT_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
