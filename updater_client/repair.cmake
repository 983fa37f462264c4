# Repair and module installs on request: their sources are part of the
# engine library, which dispatches to them; the tests run them, and the
# engine's closing while it waits on a transfer, against the local update
# service.
if(UB_BUILD_TESTS AND TARGET PkgConfig::HTTPLIB)
  ub_unit_test(updater_client_repair_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_service_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_repair_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_install_module_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_close_test.cpp
  )
  # GCC 12 takes the aligned allocation of Asio's coroutine frames, seen next
  # to the frame's class-specific operator delete in a coroutine's ramp, for a
  # mismatched pair: a false positive.
  target_compile_options(updater_client_repair_tests PRIVATE -Wno-mismatched-new-delete)
  target_link_libraries(updater_client_repair_tests PRIVATE
    updater_client local_update_service test_support CURL::libcurl
  )
endif()

