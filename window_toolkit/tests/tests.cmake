# The toolkit's tests: one executable. Suites whose name ends in "Gui" start
# display servers and are labelled gui; the checks of the built program's
# display libraries are e2e; the rest are unit tests.
add_executable(toolkit_test_window ${CMAKE_CURRENT_LIST_DIR}/toolkit_test_window.cpp)
ub_warnings(toolkit_test_window)
target_link_libraries(toolkit_test_window PRIVATE window_toolkit)

add_executable(toolkit_reexec_child ${CMAKE_CURRENT_LIST_DIR}/toolkit_reexec_child.cpp)
ub_warnings(toolkit_reexec_child)
target_link_libraries(toolkit_reexec_child PRIVATE window_toolkit)

# A libxkbcommon with the main functions only, for the symbol checks.
add_library(toolkit_symbol_stub SHARED ${CMAKE_CURRENT_LIST_DIR}/symbol_stub.cpp)
target_include_directories(toolkit_symbol_stub PRIVATE ${PROJECT_SOURCE_DIR}
                           ${WT_DISPLAY_HEADERS_INCLUDE_DIRS})

# Display servers and child windows started for a test, shared with the
# setup window's end-to-end tests.
ub_test_support(window_toolkit_test_support ${CMAKE_CURRENT_LIST_DIR}/window_test_support.cpp)
target_include_directories(window_toolkit_test_support PRIVATE ${WT_DISPLAY_HEADERS_INCLUDE_DIRS})
target_link_libraries(window_toolkit_test_support PUBLIC test_support ${CMAKE_DL_LIBS})

ub_test_program(window_toolkit_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/decorations_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/display_libraries_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/event_loop_core_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/library_probe_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reexec_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scale_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wayland_input_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wayland_symbols_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11_window_test.cpp
  LABELS unit
  FILTER "-*Gui.*:ProgramDisplayLibraries.*"
  NEEDS_PROGRAM
  LINK window_toolkit window_toolkit_test_support test_support ${CMAKE_DL_LIBS}
)
ub_test_group(window_toolkit_tests FILTER "ProgramDisplayLibraries.*" LABELS e2e)
ub_test_group(window_toolkit_tests FILTER "*Gui.*" LABELS gui TIMEOUT 300)
target_include_directories(window_toolkit_tests PRIVATE ${WT_DISPLAY_HEADERS_INCLUDE_DIRS})
add_dependencies(window_toolkit_tests toolkit_test_window toolkit_reexec_child toolkit_symbol_stub)
target_compile_definitions(window_toolkit_tests PRIVATE
  TOOLKIT_TEST_WINDOW="$<TARGET_FILE:toolkit_test_window>"
  TOOLKIT_REEXEC_CHILD="$<TARGET_FILE:toolkit_reexec_child>"
  TOOLKIT_SYMBOL_STUB="$<TARGET_FILE:toolkit_symbol_stub>")

# The Wayland back end's own test programs.
include(${CMAKE_CURRENT_LIST_DIR}/wayland_tests.cmake)
