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

add_compile_options(-Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12's optimised builds report these two inside std::variant and std::map moves where nothing
  # is uninitialised or out of bounds (GCC bugs 105562, 107138); the clang builds keep both checks.
  add_compile_options(-Wno-maybe-uninitialized -Wno-array-bounds)
endif()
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
