# Package application as a whole: the package stream, the progress of the
# install task, and `apply`, over the container reader, the archive entries
# and the deferred pass.
add_library(delta_update
  ${CMAKE_CURRENT_LIST_DIR}/src/apply_progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/package_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/apply.cpp
)
ub_warnings(delta_update)
target_link_libraries(delta_update
  PUBLIC
    support
    delta_update_manifest
    delta_update_mt_brotli
    delta_update_entries
    delta_update_deferred
    updater_client_types
)

if(UB_BUILD_TESTS)
  ub_unit_test(delta_update_apply_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/apply_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mt_brotli_writer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/apply_progress_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/apply_package_stream_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/apply_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/apply_hostile_test.cpp
  )
  target_link_libraries(delta_update_apply_tests PRIVATE
    delta_update test_support support PkgConfig::BROTLI OpenSSL::Crypto
  )
  add_dependencies(delta_update_apply_tests fake_zucchini)
  target_compile_definitions(delta_update_apply_tests PRIVATE
    FAKE_ZUCCHINI="$<TARGET_FILE:fake_zucchini>"
  )
endif()
