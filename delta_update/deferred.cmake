# The deferred pass: unchanged files copied from the old tree and Zucchini
# patcher runs, in parallel on the process-wide worker pool.
add_library(delta_update_deferred
  ${CMAKE_CURRENT_LIST_DIR}/src/deferred.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/zucchini.cpp
)
ub_warnings(delta_update_deferred)
target_link_libraries(delta_update_deferred
  PUBLIC support delta_update_manifest delta_update_entries
  PRIVATE TBB::tbb Threads::Threads
)

if(UB_BUILD_TESTS)
  # Starts a child the way the pass does and waits for it, so a test can
  # kill it and see the child go too.
  add_executable(delta_update_deferred_spawn_helper
    ${CMAKE_CURRENT_LIST_DIR}/tests/deferred_spawn_helper.cpp
  )
  ub_warnings(delta_update_deferred_spawn_helper)
  target_link_libraries(delta_update_deferred_spawn_helper PRIVATE delta_update_deferred)

  ub_unit_test(delta_update_deferred_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/deferred_existing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/deferred_zucchini_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/deferred_pass_test.cpp
  )
  target_link_libraries(delta_update_deferred_tests PRIVATE
    delta_update_deferred test_support support TBB::tbb Threads::Threads
  )
  add_dependencies(delta_update_deferred_tests fake_zucchini delta_update_deferred_spawn_helper)
  target_compile_definitions(delta_update_deferred_tests PRIVATE
    FAKE_ZUCCHINI="$<TARGET_FILE:fake_zucchini>"
    DEFERRED_SPAWN_HELPER="$<TARGET_FILE:delta_update_deferred_spawn_helper>"
  )
endif()
