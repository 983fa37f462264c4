# The Wayland back end on headless weston (label gui): the tests start
# weston themselves and run wayland_window_program on it.
add_executable(wayland_window_program ${CMAKE_CURRENT_LIST_DIR}/wayland_window_program.cpp)
ub_warnings(wayland_window_program)
target_link_libraries(wayland_window_program PRIVATE window_toolkit)

ub_test_program(wayland_weston_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wayland_weston_tests.cpp
  LABELS gui
  TIMEOUT 300
  LINK window_toolkit_test_support test_support
)
target_compile_definitions(wayland_weston_tests
  PRIVATE WAYLAND_WINDOW_PROGRAM="$<TARGET_FILE:wayland_window_program>")
add_dependencies(wayland_weston_tests wayland_window_program)

# A scripted compositor on libwayland-server (tests only) for input, close,
# decorations and configures, which headless weston cannot drive.
pkg_check_modules(WT_FAKE_COMPOSITOR REQUIRED IMPORTED_TARGET wayland-server xkbcommon)
set(UB_WAYLAND_SERVER_DIR ${CMAKE_CURRENT_BINARY_DIR}/wayland_server_protocols)
file(MAKE_DIRECTORY ${UB_WAYLAND_SERVER_DIR})
set(UB_WAYLAND_SERVER_SOURCES)
foreach(protocol IN ITEMS "stable/xdg-shell/xdg-shell"
                          "unstable/xdg-decoration/xdg-decoration-unstable-v1")
  get_filename_component(name ${protocol} NAME)
  set(xml ${WAYLAND_PROTOCOLS_DIR}/${protocol}.xml)
  add_custom_command(
    OUTPUT ${UB_WAYLAND_SERVER_DIR}/${name}-server-protocol.h ${UB_WAYLAND_SERVER_DIR}/${name}-protocol.c
    COMMAND ${WAYLAND_SCANNER} server-header ${xml} ${UB_WAYLAND_SERVER_DIR}/${name}-server-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${UB_WAYLAND_SERVER_DIR}/${name}-protocol.c
    DEPENDS ${xml}
    VERBATIM)
  list(APPEND UB_WAYLAND_SERVER_SOURCES ${UB_WAYLAND_SERVER_DIR}/${name}-server-protocol.h
       ${UB_WAYLAND_SERVER_DIR}/${name}-protocol.c)
endforeach()
add_executable(wayland_fake_compositor ${CMAKE_CURRENT_LIST_DIR}/wayland_fake_compositor.cpp
               ${UB_WAYLAND_SERVER_SOURCES})
ub_warnings(wayland_fake_compositor)
target_include_directories(wayland_fake_compositor PRIVATE ${UB_WAYLAND_SERVER_DIR})
target_link_libraries(wayland_fake_compositor PRIVATE PkgConfig::WT_FAKE_COMPOSITOR)
add_dependencies(wayland_weston_tests wayland_fake_compositor)
target_compile_definitions(wayland_weston_tests
  PRIVATE WAYLAND_FAKE_COMPOSITOR="$<TARGET_FILE:wayland_fake_compositor>")
