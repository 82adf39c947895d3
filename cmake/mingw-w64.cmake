# Cross-builds the Windows program with Debian's MinGW-w64 compilers against
# the Tcl/Tk and libcrypto that scripts/win-deps.sh builds:
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DDEDUPE_WIN_DEPS="$(sh scripts/win-deps.sh)"
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DEDUPE_WIN_TRIPLE x86_64-w64-mingw32)
# The posix thread model: the default win32 one has no std::thread.
set(CMAKE_C_COMPILER ${DEDUPE_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DEDUPE_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DEDUPE_WIN_TRIPLE}-windres)

# The try_compile projects read the toolchain again, without the cache.
if(NOT DEDUPE_WIN_DEPS)
  set(DEDUPE_WIN_DEPS "$ENV{DEDUPE_WIN_DEPS}")
endif()
if(NOT DEDUPE_WIN_DEPS)
  message(FATAL_ERROR "set DEDUPE_WIN_DEPS to the folder scripts/win-deps.sh prints")
endif()
set(ENV{DEDUPE_WIN_DEPS} "${DEDUPE_WIN_DEPS}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEDUPE_WIN_DEPS)

# Libraries, headers and packages come from the Windows prefixes alone: a
# search outside them would find the host's Linux Tcl and accept it.
set(CMAKE_FIND_ROOT_PATH /usr/${DEDUPE_WIN_TRIPLE} ${DEDUPE_WIN_DEPS}/tcl
    ${DEDUPE_WIN_DEPS}/tk ${DEDUPE_WIN_DEPS}/openssl)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs (the resource compiler, tclsh as a hint) run on the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config would answer with the host's .pc files.
set(DEDUPE_NO_PKG_CONFIG "${CMAKE_BINARY_DIR}/no-pkg-config")
file(MAKE_DIRECTORY "${DEDUPE_NO_PKG_CONFIG}")
set(ENV{PKG_CONFIG_LIBDIR} "${DEDUPE_NO_PKG_CONFIG}")
set(ENV{PKG_CONFIG_PATH} "")
