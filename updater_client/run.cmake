# The update run: the task executor of a run's downloads and installs.
add_library(updater_client_run
  ${CMAKE_CURRENT_LIST_DIR}/src/install/execute.cpp
)
ub_warnings(updater_client_run)
# GCC 12 takes the aligned allocation of Asio's coroutine frames, seen next to
# the frame's class-specific operator delete in a coroutine's ramp, for a
# mismatched pair: a false positive.
target_compile_options(updater_client_run PRIVATE -Wno-mismatched-new-delete)
target_link_libraries(updater_client_run PUBLIC
  support updater_client_types updater_client_db updater_client_store updater_client_api
  updater_client_install updater_client_tasks delta_update PkgConfig::UUID fmt::fmt Threads::Threads
)

if(UB_BUILD_TESTS AND TARGET PkgConfig::HTTPLIB)
  ub_unit_test(updater_client_run_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/run_execute_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/run_update_test.cpp
  )
  target_link_libraries(updater_client_run_tests PRIVATE
    updater_client updater_client_run local_update_service test_support CURL::libcurl
  )
endif()

# Whole update runs against the local update service: deltas, an added
# module, the download limit, failed installs and the run after them.
if(UB_BUILD_TESTS AND TARGET PkgConfig::HTTPLIB)
  ub_unit_test(updater_client_run_scenario_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/run_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/run_delta_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/run_downloads_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/run_failures_test.cpp
  )
  target_link_libraries(updater_client_run_scenario_tests PRIVATE
    updater_client updater_client_run local_update_service test_support CURL::libcurl
  )
endif()
