ub_unit_test(accessibility_tests ${CMAKE_CURRENT_LIST_DIR}/accessibility_tree_test.cpp
             ${CMAKE_CURRENT_LIST_DIR}/bridge_without_bus_test.cpp
             ${CMAKE_CURRENT_LIST_DIR}/bus_address_test.cpp
             ${CMAKE_CURRENT_LIST_DIR}/label_text_test.cpp)
target_link_libraries(accessibility_tests PRIVATE bootstrap_accessibility)

# A stand-in window driving the adapter, and the AT-SPI client check that
# walks it on a private session bus with the accessibility bus launcher.
add_executable(atspi_bridge_probe ${CMAKE_CURRENT_LIST_DIR}/atspi_bridge_probe.cpp)
ub_warnings(atspi_bridge_probe)
target_link_libraries(atspi_bridge_probe PRIVATE bootstrap_accessibility)

# The stand-in bus checks run the same probe on a private bus whose stand-in
# accessibility bus launcher answers with chosen addresses (stand_in_bus.py).
add_executable(atspi_client_tests ${CMAKE_CURRENT_LIST_DIR}/atspi_client_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/stand_in_bus_test.cpp)
ub_warnings(atspi_client_tests)
target_link_libraries(atspi_client_tests PRIVATE test_support GTest::gtest_main)
target_compile_definitions(atspi_client_tests PRIVATE
  ATSPI_CLIENT_CHECK="${CMAKE_CURRENT_LIST_DIR}/atspi_client_check.py"
  STAND_IN_BUS="${CMAKE_CURRENT_LIST_DIR}/stand_in_bus.py"
  ATSPI_BRIDGE_PROBE="$<TARGET_FILE:atspi_bridge_probe>")
add_dependencies(atspi_client_tests atspi_bridge_probe)
gtest_discover_tests(atspi_client_tests TEST_PREFIX "atspi_client_tests." PROPERTIES LABELS e2e
                     TIMEOUT 300 DISCOVERY_TIMEOUT 60)

# The real program's window on Xvfb, through the accessibility bus.
if(TARGET PkgConfig::HTTPLIB)
  add_executable(window_accessibility_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/window_e2e_test.cpp)
  ub_warnings(window_accessibility_e2e_tests)
  target_link_libraries(window_accessibility_e2e_tests PRIVATE window_toolkit_test_support
                        test_support bootstrap_test_release GTest::gtest_main)
  target_compile_definitions(window_accessibility_e2e_tests PRIVATE
    ATSPI_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}" UB_BINARY="$<TARGET_FILE:updater_bootstrap>")
  add_dependencies(window_accessibility_e2e_tests updater_bootstrap)
  gtest_discover_tests(window_accessibility_e2e_tests TEST_PREFIX "window_accessibility_e2e_tests."
                       PROPERTIES LABELS gui TIMEOUT 300 DISCOVERY_TIMEOUT 60)
endif()
