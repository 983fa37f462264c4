# The built program in window mode under Xvfb and headless weston, which the
# tests start themselves (label gui).
if(TARGET PkgConfig::HTTPLIB)
  add_executable(setup_window_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/setup_window_e2e_test.cpp)
  ub_warnings(setup_window_e2e_tests)
  target_include_directories(setup_window_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(setup_window_e2e_tests PRIVATE window_toolkit_test_support test_support
    bootstrap_test_release GTest::gtest_main ${CMAKE_DL_LIBS})
  target_compile_definitions(setup_window_e2e_tests
    PRIVATE UB_BINARY="$<TARGET_FILE:updater_bootstrap>"
    WAYLAND_FAKE_COMPOSITOR="$<TARGET_FILE:wayland_fake_compositor>")
  add_dependencies(setup_window_e2e_tests updater_bootstrap wayland_fake_compositor)
  gtest_discover_tests(setup_window_e2e_tests TEST_PREFIX "setup_window_e2e_tests."
    PROPERTIES LABELS gui TIMEOUT 300 DISCOVERY_TIMEOUT 60)
endif()
