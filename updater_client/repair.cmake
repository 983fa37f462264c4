# Repair and module installs on request: their sources are part of the
# engine library, which dispatches to them; the tests run them against the
# local update service.
if(UB_BUILD_TESTS AND TARGET PkgConfig::HTTPLIB)
  ub_unit_test(updater_client_repair_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_service_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_repair_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_install_module_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_gc_answer_test.cpp
  )
  # GCC 12 takes the aligned allocation of Asio's coroutine frames, seen next
  # to the frame's class-specific operator delete in a coroutine's ramp, for a
  # mismatched pair: a false positive.
  target_compile_options(updater_client_repair_tests PRIVATE -Wno-mismatched-new-delete)
  target_link_libraries(updater_client_repair_tests PRIVATE
    updater_client local_update_service test_support CURL::libcurl
  )
endif()

# Closing the engine while an update waits on the local update service. The
# operations it abandons stay suspended on one another until the process
# ends, which LeakSanitizer would report as a leak, so these tests run
# without leak detection.
if(UB_BUILD_TESTS AND TARGET PkgConfig::HTTPLIB)
  add_executable(updater_client_engine_close_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_service_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_close_test.cpp
  )
  ub_warnings(updater_client_engine_close_tests)
  target_compile_options(updater_client_engine_close_tests PRIVATE -Wno-mismatched-new-delete)
  target_link_libraries(updater_client_engine_close_tests PRIVATE GTest::gtest_main GTest::gmock
    updater_client local_update_service test_support CURL::libcurl
  )
  gtest_discover_tests(updater_client_engine_close_tests
    TEST_PREFIX "updater_client_engine_close_tests." DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"
  )
endif()
