# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix thread model, for
# std::thread and std::mutex). The static libraries the updater links (OpenSSL, nghttp2, libcurl)
# come from scripts/build-windows-deps.sh; pass their prefix as NORV_WIN_DEPS.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NORV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NORV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NORV_MINGW_TRIPLE}-windres)

set(NORV_WIN_DEPS "" CACHE PATH "Prefix of the cross-built Windows libraries")
set(NORV_WIN_HEADER_ONLY "" CACHE PATH "Prefix of header-only libraries (nlohmann/json)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NORV_WIN_DEPS NORV_WIN_HEADER_ONLY)

set(CMAKE_FIND_ROOT_PATH /usr/${NORV_MINGW_TRIPLE})
foreach(prefix IN ITEMS ${NORV_WIN_HEADER_ONLY} ${NORV_WIN_DEPS})
  list(PREPEND CMAKE_FIND_ROOT_PATH ${prefix})
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must only see the Windows libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${NORV_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained executable: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The static libcurl and nghttp2 are used as such, not through DLL import stubs.
add_compile_definitions(CURL_STATICLIB NGHTTP2_STATICLIB)

# Where Wine is found, executables built for tests can be run by ctest.
find_program(NORV_WINE wine)
if(NORV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NORV_WINE})
endif()
