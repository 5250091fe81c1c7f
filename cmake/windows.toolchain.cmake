# Cross build for Windows x86-64 with Debian's mingw-w64 compilers (the POSIX-threads variant, so
# that std::thread and std::mutex work), linked statically so that each .exe runs on its own.
# The libraries without a Windows package in Debian (OpenSSL, utf8proc, GoogleTest) come from the
# cache that scripts/windows fills; test executables run under wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(MARROWICK_WINDOWS_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MARROWICK_WINDOWS_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MARROWICK_WINDOWS_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${MARROWICK_WINDOWS_HOST}-windres)

# The dependency cache: the same default as scripts/windows.
if(DEFINED ENV{MARROWICK_WINDOWS_CACHE})
  set(MARROWICK_WINDOWS_CACHE "$ENV{MARROWICK_WINDOWS_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(MARROWICK_WINDOWS_CACHE "$ENV{XDG_CACHE_HOME}/marrowick-windows")
else()
  set(MARROWICK_WINDOWS_CACHE "$ENV{HOME}/.cache/marrowick-windows")
endif()
if(NOT EXISTS "${MARROWICK_WINDOWS_CACHE}/deps.cmake")
  message(FATAL_ERROR "No Windows dependencies in ${MARROWICK_WINDOWS_CACHE}: run scripts/windows deps")
endif()
include("${MARROWICK_WINDOWS_CACHE}/deps.cmake")

# Libraries, headers and packages only from the cross sysroot and the cache, never from the
# machine's own /usr; programs (perl, wine) from the machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MARROWICK_WINDOWS_HOST} ${MARROWICK_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's header-only libraries (Boost, fmt, tl::expected, CLI11) through the cache's folder of
# links: /usr/include itself holds the Linux C library's headers.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${MARROWICK_WINDOWS_HEADERS}")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${MARROWICK_WINDOWS_HEADERS}")

# Big objects: Beast and Asio translation units exceed the default COFF section count.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
# LLVM's linker when the machine has it: GNU ld takes minutes for each of these large static
# executables, lld a fraction of that.
find_program(MARROWICK_WINDOWS_LLD ld.lld)
if(MARROWICK_WINDOWS_LLD)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -fuse-ld=lld")
else()
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
