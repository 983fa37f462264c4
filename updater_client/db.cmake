# The state database.
add_library(updater_client_db
  ${CMAKE_CURRENT_LIST_DIR}/src/db/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/db/sqlite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/db/database.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/db/key_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/db/transaction.cpp
)
ub_warnings(updater_client_db)
target_include_directories(updater_client_db PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(updater_client_db
  PUBLIC support backoff_utils SQLite::SQLite3 Threads::Threads
  PRIVATE PkgConfig::UUID
)

if(UB_BUILD_TESTS)
  # Holds a database open in a process of its own, for the lock tests.
  add_executable(updater_client_db_lock_holder ${CMAKE_CURRENT_LIST_DIR}/tests/db_lock_holder.cpp)
  ub_warnings(updater_client_db_lock_holder)
  target_link_libraries(updater_client_db_lock_holder PRIVATE updater_client_db)

  ub_unit_test(updater_client_db_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/db_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/db_open_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/db_key_values_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/db_transaction_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/db_lock_test.cpp
  )
  target_link_libraries(updater_client_db_tests PRIVATE updater_client_db)
  target_compile_definitions(updater_client_db_tests PRIVATE
    UB_DB_LOCK_HOLDER="$<TARGET_FILE:updater_client_db_lock_holder>")
  add_dependencies(updater_client_db_tests updater_client_db_lock_holder)
endif()
