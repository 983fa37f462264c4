# How the project's targets are declared: libraries, coroutine code, test
# support and unit tests.

# Warnings on our own code only; errors unless UB_WERROR is off.
function(ub_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${UB_WERROR}>:-Werror>)
endfunction()

# One library of ours: ub_library(NAME [STATIC|SHARED] SOURCES...). Its
# headers are included from the repository root.
function(ub_library name)
  add_library(${name} ${ARGN})
  ub_warnings(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# A target whose code runs Asio coroutines. GCC 12 takes the aligned
# allocation of Asio's coroutine frames, seen next to the frame's
# class-specific operator delete in a coroutine's ramp, for a mismatched
# pair: a false positive.
function(ub_coroutine_target target)
  target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
endfunction()

# Test code compiles at -Og, whatever the build type: the libraries it
# checks are built as configured, and its own code (assertions, fixtures,
# Google Test's templates) took two thirds of a build's compile time at -O2.
# GCC's -Og reports uninitialized uses it cannot rule out, falsely.
function(ub_test_code target)
  target_compile_options(${target} PRIVATE -Og $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  if(TARGET ub_test_pch AND NOT target STREQUAL ub_test_pch)
    # The header is used only where the unit defines every macro it was
    # built with: those of support and of Google Test, and -pthread's
    # _REENTRANT, which the display libraries' flags bring to some units.
    target_link_libraries(${target} PRIVATE support GTest::gmock)
    target_compile_options(${target} PRIVATE -pthread)
    target_precompile_headers(${target} REUSE_FROM ub_test_pch)
  endif()
endfunction()

# The headers nearly every test unit parses (Google Test, Asio, fmt), parsed
# once per build: half the compile time of the larger test units. GCC's
# builds only (the fuzz build is clang's and compiles little test code).
function(ub_test_precompiled_headers)
  if(NOT UB_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  # The header's own unit is the only one the target needs.
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/ub_test_pch.cpp CONTENT "")
  add_library(ub_test_pch OBJECT ${PROJECT_BINARY_DIR}/ub_test_pch.cpp)
  ub_warnings(ub_test_pch)
  ub_test_code(ub_test_pch)
  target_link_libraries(ub_test_pch PRIVATE support GTest::gmock)
  target_compile_options(ub_test_pch PRIVATE -pthread)
  target_precompile_headers(ub_test_pch PRIVATE
    [["support/asio.hpp"]] <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h>
    <filesystem> <functional> <map> <memory> <string> <vector>)
endfunction()

# What the tests of one folder share, built once: a static library that
# the folder's test programs (and benchmarks) link.
function(ub_test_support name)
  ub_library(${name} STATIC ${ARGN})
  ub_test_code(${name})
endfunction()

# Registers one test executable of in-process tests with CTest:
#   ub_unit_test(NAME SOURCES... [LABEL label] [ENVIRONMENT VAR=VALUE...])
# The label says what its tests need: "unit" (the default) nothing but the
# process itself and the test helpers it starts; "service" a server on
# 127.0.0.1 (the local update service or a test's own). Tests that run the
# built program are "e2e", tests that need a display server "gui".
function(ub_unit_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL" "ENVIRONMENT")
  if(NOT arg_LABEL)
    set(arg_LABEL unit)
  endif()
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  ub_warnings(${name})
  ub_test_code(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock)
  set(properties LABELS ${arg_LABEL})
  if(arg_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." PROPERTIES ${properties}
                       DISCOVERY_TIMEOUT 60)
endfunction()
