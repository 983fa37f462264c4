# Tree verification: an installed tree checked against its stored package
# manifest, hashing on the process-wide worker pool.
add_library(delta_update_verify
  ${CMAKE_CURRENT_LIST_DIR}/src/verify.cpp
)
ub_warnings(delta_update_verify)
target_link_libraries(delta_update_verify
  PUBLIC support delta_update_manifest
  PRIVATE delta_update_entries TBB::tbb
)

if(UB_BUILD_TESTS)
  ub_unit_test(delta_update_verify_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/verify_tree_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/verify_pool_test.cpp
  )
  target_link_libraries(delta_update_verify_tests PRIVATE
    delta_update_verify test_support support TBB::tbb
  )
endif()
