# How the project's targets are declared: libraries, coroutine code, test
# support and unit tests.

# Warnings as errors on our own code only.
function(ub_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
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

# What the tests of one folder share, built once: a static library that
# the folder's test programs (and benchmarks) link.
function(ub_test_support name)
  ub_library(${name} STATIC ${ARGN})
endfunction()

# Registers one unit-test executable with CTest:
#   ub_unit_test(NAME SOURCES... [ENVIRONMENT VAR=VALUE...])
function(ub_unit_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ENVIRONMENT")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  ub_warnings(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock)
  set(properties LABELS unit)
  if(arg_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." PROPERTIES ${properties}
                       DISCOVERY_TIMEOUT 60)
endfunction()
