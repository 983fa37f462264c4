# The install tree, the update plan, host-directory reconciliation, and the
# preparation and recording of an update run's installs.
add_library(updater_client_install
  ${CMAKE_CURRENT_LIST_DIR}/src/install/install_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/install/reconcile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/install/plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/install/prepare.cpp
)
ub_warnings(updater_client_install)
# GCC 12 takes the aligned allocation of Asio's coroutine frames, seen next to
# the frame's class-specific operator delete in a coroutine's ramp, for a
# mismatched pair: a false positive.
target_compile_options(updater_client_install PRIVATE -Wno-mismatched-new-delete)
target_link_libraries(updater_client_install PUBLIC
  support updater_client_types updater_client_db updater_client_store fs_utils Threads::Threads)

if(UB_BUILD_TESTS)
  ub_unit_test(updater_client_install_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/db_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/install_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/install_tree_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/install_reconcile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/install_plan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/install_prepare_test.cpp
  )
  target_link_libraries(updater_client_install_tests PRIVATE updater_client_install test_support)
endif()
