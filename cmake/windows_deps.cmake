# The Windows build's libraries. Boost, fmt, tl::expected and CLI11 are used header-only (Boost.JSON
# and Boost.URL through their single-source forms in platform/boost_windows.cpp); OpenSSL,
# utf8proc and GoogleTest are the static libraries of the dependency cache (scripts/windows).

# Windows 10 is the oldest system served.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 BOOST_ALL_NO_LIB)

add_library(Boost::headers INTERFACE IMPORTED)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(marrowick_boost_sources STATIC ${PROJECT_SOURCE_DIR}/src/platform/boost_windows.cpp)
target_link_libraries(marrowick_boost_sources PRIVATE Boost::headers)
add_library(Boost::json INTERFACE IMPORTED)
target_link_libraries(Boost::json INTERFACE marrowick_boost_sources Boost::headers)
add_library(Boost::url INTERFACE IMPORTED)
target_link_libraries(Boost::url INTERFACE marrowick_boost_sources Boost::headers)

add_library(fmt::fmt INTERFACE IMPORTED)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(tl::expected INTERFACE IMPORTED)

# CLI11 is found as a package by the client: a package description of our own for its headers.
add_library(CLI11::CLI11 INTERFACE IMPORTED)
file(WRITE ${CMAKE_BINARY_DIR}/windows-packages/CLI11Config.cmake "")
set(CLI11_DIR ${CMAKE_BINARY_DIR}/windows-packages CACHE PATH "" FORCE)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)

find_library(UTF8PROC_LIBRARY NAMES utf8proc REQUIRED)
find_path(UTF8PROC_INCLUDE_DIR NAMES utf8proc.h REQUIRED)
add_library(utf8proc::utf8proc STATIC IMPORTED)
set_target_properties(utf8proc::utf8proc PROPERTIES
  IMPORTED_LOCATION ${UTF8PROC_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${UTF8PROC_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

find_package(Threads REQUIRED)

# Test programs name the executables they start by their build paths: under wine the machine's
# root is drive Z:.
if(CMAKE_CROSSCOMPILING)
  set(MARROWICK_RUN_PREFIX "Z:")
endif()
