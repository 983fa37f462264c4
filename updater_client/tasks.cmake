# The tasks of an update run: package downloads and package installs.
add_library(updater_client_tasks
  ${CMAKE_CURRENT_LIST_DIR}/src/install/download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/install/package_install.cpp
)
ub_warnings(updater_client_tasks)
# GCC 12 takes the aligned allocation of Asio's coroutine frames, seen next to
# the frame's class-specific operator delete in a coroutine's ramp, for a
# mismatched pair: a false positive.
target_compile_options(updater_client_tasks PRIVATE -Wno-mismatched-new-delete)
target_link_libraries(updater_client_tasks PUBLIC
  support updater_client_types updater_client_api updater_client_install delta_update fs_utils
  fmt::fmt Threads::Threads
)

if(UB_BUILD_TESTS AND TARGET PkgConfig::HTTPLIB)
  ub_unit_test(updater_client_tasks_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/tasks_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/tasks_download_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/tasks_install_test.cpp
  )
  target_link_libraries(updater_client_tasks_tests PRIVATE
    updater_client_tasks local_update_service test_support CURL::libcurl
  )
endif()
