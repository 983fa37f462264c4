# Garbage collection: the referenced host and module versions, the sweep of
# everything else, "packages/RELEASES" and the x86-to-x64 transition.
# Its sources are part of the engine library, which dispatches to it.
add_library(updater_client_gc INTERFACE)
target_link_libraries(updater_client_gc INTERFACE
  updater_client updater_client_install updater_client_store updater_client_db fs_utils)

if(UB_BUILD_TESTS)
  ub_unit_test(updater_client_gc_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/db_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/install_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/gc_releases_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/gc_sweep_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/gc_collect_test.cpp
  )
  target_compile_options(updater_client_gc_tests PRIVATE -Wno-mismatched-new-delete)
  target_link_libraries(updater_client_gc_tests PRIVATE updater_client_gc test_support)
endif()
