# The install records and manifests as stored in the state database.
add_library(updater_client_store
  ${CMAKE_CURRENT_LIST_DIR}/src/store/records.cpp
)
ub_warnings(updater_client_store)
target_link_libraries(updater_client_store PUBLIC updater_client_types updater_client_db)

if(UB_BUILD_TESTS)
  ub_unit_test(updater_client_store_tests ${CMAKE_CURRENT_LIST_DIR}/tests/store_records_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/db_test_support.cpp)
  target_link_libraries(updater_client_store_tests PRIVATE updater_client_store test_support)
endif()
