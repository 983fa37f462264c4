# The Wayland back end on headless weston (label gui): the tests start
# weston themselves and run wayland_window_program on it.
add_executable(wayland_window_program ${CMAKE_CURRENT_LIST_DIR}/wayland_window_program.cpp)
ub_warnings(wayland_window_program)
target_link_libraries(wayland_window_program PRIVATE window_toolkit)

add_executable(wayland_weston_tests ${CMAKE_CURRENT_LIST_DIR}/wayland_weston_tests.cpp)
ub_warnings(wayland_weston_tests)
target_link_libraries(wayland_weston_tests PRIVATE test_support GTest::gtest_main)
target_compile_definitions(wayland_weston_tests
  PRIVATE WAYLAND_WINDOW_PROGRAM="$<TARGET_FILE:wayland_window_program>")
add_dependencies(wayland_weston_tests wayland_window_program)
gtest_discover_tests(wayland_weston_tests TEST_PREFIX "wayland_weston_tests."
  PROPERTIES LABELS gui TIMEOUT 300 DISCOVERY_TIMEOUT 60)
