# The updater's data model: identifiers, update manifest, install records,
# requests and responses, metrics and errors.
add_library(updater_client_types
  ${CMAKE_CURRENT_LIST_DIR}/src/identifiers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/update_manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/install_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/task_kind.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/metrics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/responses.cpp
)
ub_warnings(updater_client_types)
target_include_directories(updater_client_types PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(updater_client_types PUBLIC support delta_update_manifest fmt::fmt)

if(UB_BUILD_TESTS)
  ub_unit_test(updater_client_types_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/types_identifiers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/types_update_manifest_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/types_install_records_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/types_messages_test.cpp
  )
  target_link_libraries(updater_client_types_tests PRIVATE updater_client_types)
endif()
