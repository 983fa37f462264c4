ub_test_program(accessibility_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/accessibility_tree_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bridge_without_bus_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bus_address_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/label_text_test.cpp
  LABELS unit
  LINK bootstrap_accessibility
)

# A stand-in window driving the adapter, and the AT-SPI client check that
# walks it on a private session bus with the accessibility bus launcher.
add_executable(atspi_bridge_probe ${CMAKE_CURRENT_LIST_DIR}/atspi_bridge_probe.cpp)
ub_warnings(atspi_bridge_probe)
target_link_libraries(atspi_bridge_probe PRIVATE bootstrap_accessibility)

# The stand-in bus checks run the same probe on a private bus whose stand-in
# accessibility bus launcher answers with chosen addresses (stand_in_bus.py).
ub_test_program(atspi_client_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/atspi_client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stand_in_bus_test.cpp
  LABELS e2e
  TIMEOUT 300
  LINK test_support
)
target_compile_definitions(atspi_client_tests PRIVATE
  ATSPI_CLIENT_CHECK="${CMAKE_CURRENT_LIST_DIR}/atspi_client_check.py"
  STAND_IN_BUS="${CMAKE_CURRENT_LIST_DIR}/stand_in_bus.py"
  ATSPI_BRIDGE_PROBE="$<TARGET_FILE:atspi_bridge_probe>")
add_dependencies(atspi_client_tests atspi_bridge_probe)

# The real program's window on Xvfb, through the accessibility bus.
ub_test_program(window_accessibility_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_e2e_test.cpp
  LABELS gui
  TIMEOUT 300
  NEEDS_PROGRAM
  LINK window_toolkit_test_support test_support bootstrap_test_release
)
target_compile_definitions(window_accessibility_e2e_tests PRIVATE
  ATSPI_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")
