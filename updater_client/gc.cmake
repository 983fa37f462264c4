# Garbage collection: the referenced host and module versions, the sweep of
# everything else, "packages/RELEASES" and the x86-to-x64 transition.
add_library(updater_client_gc
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/releases.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/gc_sweep.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/garbage_collection.cpp
)
ub_warnings(updater_client_gc)
# GCC 12 takes the aligned allocation of Asio's coroutine frames for a
# mismatched new/delete pair: a false positive.
target_compile_options(updater_client_gc PRIVATE -Wno-mismatched-new-delete)
target_link_libraries(updater_client_gc PUBLIC
  updater_client updater_client_install updater_client_store updater_client_db fs_utils
  fmt::fmt Threads::Threads)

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
