# The Windows build (cross-built with mingw-w64, see scripts/build-windows): what differs from
# the Linux one. Only the client's parts are built here; the server stays a Linux program.
#
# ZUVICHAT_WINDOWS_DEPS is the prefix where scripts/build-windows installed the cross-built
# libsodium; its pkg-config file is found there and nowhere else, so no Linux library can leak in.
set(ZUVICHAT_WINDOWS_DEPS "" CACHE PATH "prefix of the cross-built libraries (scripts/build-windows)")
if(NOT ZUVICHAT_WINDOWS_DEPS)
  message(FATAL_ERROR "set ZUVICHAT_WINDOWS_DEPS (scripts/build-windows does)")
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${ZUVICHAT_WINDOWS_DEPS}/lib/pkgconfig)
list(APPEND CMAKE_FIND_ROOT_PATH ${ZUVICHAT_WINDOWS_DEPS})
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# The Linux build, for the programs the Windows tests talk to (the real chat server, zuvi512).
set(ZUVICHAT_LINUX_BUILD "${CMAKE_SOURCE_DIR}/build" CACHE PATH "the Linux build folder (for the tests)")

# Both programs must run on a plain Windows 10 or 11: the C++ runtime, libgcc and winpthread
# are linked in, so no DLL but the system's own is needed.
add_link_options(-static -static-libgcc -static-libstdc++)
# The W calls, Windows 10 and newer, and windows.h without winsock 1 or min/max macros.
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
  SODIUM_STATIC=1
  # localtime_r and the other _r calls of the C runtime, as POSIX names them.
  _POSIX_THREAD_SAFE_FUNCTIONS)

# The resource compiler, for the icon and the manifest of zuvichat.exe.
enable_language(RC)
