# The update engine: its thread, request loop and dispatch, the in-memory
# manifest slots, and the operations built on them.
add_library(updater_client
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/responder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/manifest_slots.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/operation_database.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/ping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/set_manifests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/serve.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/query/installed_versions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/query/current_version.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/query/update_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/releases.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/gc_sweep.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/garbage_collection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/repair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/install_module.cpp
)
ub_warnings(updater_client)
# GCC 12 takes the aligned allocation of Asio's coroutine frames, seen next to
# the frame's class-specific operator delete in a coroutine's ramp, for a
# mismatched pair: a false positive.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/query/update_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/operation_database.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/gc_sweep.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/garbage_collection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/repair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/install_module.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
target_include_directories(updater_client PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(updater_client PUBLIC
  support updater_client_types updater_client_db updater_client_store updater_client_api
  updater_client_install updater_client_run delta_update_verify fs_utils fmt::fmt Threads::Threads
)

if(UB_BUILD_TESTS)
  ub_unit_test(updater_client_engine_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/db_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/install_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_dispatch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_thread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_current_version_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_set_manifests_test.cpp
  )
  target_link_libraries(updater_client_engine_tests PRIVATE updater_client CURL::libcurl)
endif()
