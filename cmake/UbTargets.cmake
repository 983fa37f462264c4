# How the project's targets are declared: libraries, coroutine code, test
# support and test programs.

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

# What several test programs share, built once: a static library that the
# test programs (and benchmarks) link.
#   ub_test_support(NAME SOURCES...)
function(ub_test_support name)
  ub_library(${name} STATIC ${ARGN})
  ub_test_code(${name})
endfunction()

# One GoogleTest program, registered with CTest:
#   ub_test_program(NAME SOURCES source... LABELS label
#                   [NEEDS_PROGRAM] [ONE_TEST] [FILTER filter] [TIMEOUT seconds] [COST cost]
#                   [ENVIRONMENT VAR=VALUE...] [LINK library...])
# The label says what its tests need: "unit" nothing but the process itself
# and the test helpers it starts; "service" a server on 127.0.0.1 (the local
# update service or a test's own); "e2e" the built program; "gui" a display
# server; "reliability" the kill points. NEEDS_PROGRAM: the tests run the
# built updater_bootstrap, which is built first and whose path is UB_BINARY.
# Each test of the program is a CTest test of its own ("NAME.Suite.Test"),
# or with ONE_TEST the whole program is one ("NAME"). FILTER registers only
# the tests that Google Test's filter selects; ub_test_group registers
# further selections of the same program under other properties. LINK
# libraries are linked privately, beside Google Test and Google Mock.
function(ub_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NEEDS_PROGRAM;ONE_TEST" "LABELS;FILTER;TIMEOUT;COST"
                        "SOURCES;ENVIRONMENT;LINK")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ub_test_program(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "ub_test_program(${name}): no SOURCES")
  endif()
  add_executable(${name} ${arg_SOURCES})
  ub_warnings(${name})
  ub_test_code(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${arg_LINK})
  if(arg_NEEDS_PROGRAM)
    target_compile_definitions(${name} PRIVATE UB_BINARY="$<TARGET_FILE:updater_bootstrap>")
    add_dependencies(${name} updater_bootstrap)
  endif()
  set(group LABELS ${arg_LABELS})
  if(arg_ONE_TEST)
    list(APPEND group ONE_TEST)
  endif()
  foreach(value FILTER TIMEOUT COST)
    if(DEFINED arg_${value})
      list(APPEND group ${value} "${arg_${value}}")
    endif()
  endforeach()
  if(arg_ENVIRONMENT)
    list(APPEND group ENVIRONMENT ${arg_ENVIRONMENT})
  endif()
  ub_test_group(${name} ${group})
endfunction()

# Registers the tests of the test program NAME with CTest:
#   ub_test_group(NAME LABELS label [ONE_TEST] [FILTER filter] [TIMEOUT seconds]
#                 [COST cost] [ENVIRONMENT VAR=VALUE...])
# ub_test_program calls it for the program's first selection; a program whose
# suites need different properties calls it again with another FILTER.
function(ub_test_group name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ONE_TEST" "LABELS;FILTER;TIMEOUT;COST" "ENVIRONMENT")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ub_test_group(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_LABELS)
    message(FATAL_ERROR "ub_test_group(${name}): no LABELS")
  endif()
  set(properties LABELS ${arg_LABELS})
  foreach(property TIMEOUT COST)
    if(DEFINED arg_${property})
      list(APPEND properties ${property} ${arg_${property}})
    endif()
  endforeach()
  if(arg_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  if(arg_ONE_TEST)
    if(DEFINED arg_FILTER)
      message(FATAL_ERROR "ub_test_group(${name}): ONE_TEST takes no FILTER")
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${properties})
    return()
  endif()
  set(filter)
  if(DEFINED arg_FILTER)
    set(filter TEST_FILTER "${arg_FILTER}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." ${filter} PROPERTIES ${properties}
                       DISCOVERY_TIMEOUT 60)
endfunction()
