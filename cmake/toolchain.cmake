# Compiler settings shared by every target: warnings as errors, the thread-safety analysis under
# clang, sanitizers on request, and ccache/mold when the machine has them.

find_program(MARROWICK_CCACHE ccache)
if(MARROWICK_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${MARROWICK_CCACHE})
endif()

find_program(MARROWICK_MOLD mold)
if(MARROWICK_MOLD AND NOT WIN32)
  add_link_options(-fuse-ld=mold)
endif()

# Warnings are errors in the builds CI runs (the presets turn this on), not in a user's own build:
# a newer or older compiler's new warning must not stop someone building a release.
option(MARROWICK_WERROR "Treat warnings as errors" OFF)
add_compile_options(-Wall -Wextra)
if(MARROWICK_WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12's optimised builds report these inside std::variant and std::map moves and inside
  # std::string's inlined copies and moves, where nothing is uninitialised, out of bounds,
  # overlapping or over-read (GCC bugs 105562, 107138, 105651, 106199); the clang builds keep
  # every one of these checks.
  add_compile_options(-Wno-maybe-uninitialized -Wno-array-bounds -Wno-restrict
                      -Wno-stringop-overread)
endif()

# Precompiled standard and formatting headers for every target, when asked for (the demo's quick
# build). Off by default: ccache cannot reuse results across precompiled headers without extra
# settings, and the CI builds live on ccache.
option(MARROWICK_PCH "Precompile the most used standard and library headers" OFF)
function(marrowick_precompile target)
  if(MARROWICK_PCH)
    target_precompile_headers(${target} PRIVATE
      <algorithm> <cstdint> <functional> <map> <memory> <optional> <string> <string_view>
      <utility> <vector> <fmt/format.h> <tl/expected.hpp>)
  endif()
endfunction()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wthread-safety)
endif()

if(MARROWICK_SANITIZE)
  add_compile_options(-fsanitize=${MARROWICK_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${MARROWICK_SANITIZE})
endif()

# marrowick_library(name SOURCES...): one static library per source folder, its headers found
# as "folder/file.h" from src/.
function(marrowick_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  marrowick_precompile(${name})
endfunction()

# marrowick_test(name SOURCES... LIBS ... LABELS label): one GoogleTest executable registered with
# CTest under one label: unit, e2e, interop, or concurrency (the tests the ThreadSanitizer build
# runs).
function(marrowick_test name)
  cmake_parse_arguments(T "" "LABELS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # Each start under the emulator (wine) is costly: one test per executable.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
