# The built program in window mode under Xvfb and headless weston, which the
# tests start themselves (label gui).
ub_test_program(setup_window_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_window_e2e_test.cpp
  LABELS gui
  TIMEOUT 300
  NEEDS_PROGRAM
  LINK window_toolkit_test_support test_support bootstrap_test_release ${CMAKE_DL_LIBS}
)
target_compile_definitions(setup_window_e2e_tests
  PRIVATE WAYLAND_FAKE_COMPOSITOR="$<TARGET_FILE:wayland_fake_compositor>")
add_dependencies(setup_window_e2e_tests wayland_fake_compositor)
