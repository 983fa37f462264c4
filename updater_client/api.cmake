# The update service client: manifest request, package downloads and their
# errors, over libcurl with root certificates built into the binary.

# Debian's CA bundle, embedded at build time: the program trusts this fixed set.
set(UB_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "PEM bundle of the root certificates built into the update service client")
if(NOT EXISTS "${UB_CA_BUNDLE}")
  message(FATAL_ERROR "The CA bundle ${UB_CA_BUNDLE} is missing: install the Debian package "
    "ca-certificates (tools/deps.sh), or point UB_CA_BUNDLE at a PEM bundle.")
endif()
file(STRINGS "${UB_CA_BUNDLE}" ub_ca_bundle_first REGEX "-----BEGIN CERTIFICATE-----" LIMIT_COUNT 1)
if(NOT ub_ca_bundle_first)
  message(FATAL_ERROR "The CA bundle ${UB_CA_BUNDLE} holds no PEM certificate.")
endif()

set(ub_root_certificates_cpp ${CMAKE_CURRENT_BINARY_DIR}/api_root_certificates_data.cpp)
add_custom_command(
  OUTPUT ${ub_root_certificates_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${UB_CA_BUNDLE} -DOUTPUT=${ub_root_certificates_cpp}
          -P ${CMAKE_CURRENT_LIST_DIR}/src/api/embed_roots.cmake
  DEPENDS ${UB_CA_BUNDLE} ${CMAKE_CURRENT_LIST_DIR}/src/api/embed_roots.cmake
  COMMENT "Embedding the root certificates of ${UB_CA_BUNDLE}"
  VERBATIM
)

add_library(updater_client_api
  ${CMAKE_CURRENT_LIST_DIR}/src/api/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/api/url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/api/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/api/root_certificates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/api/transfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/api/manifest_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/api/package_request.cpp
  ${ub_root_certificates_cpp}
)
ub_warnings(updater_client_api)
target_include_directories(updater_client_api PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(updater_client_api PUBLIC support updater_client_types CURL::libcurl)

if(UB_BUILD_TESTS AND TARGET PkgConfig::HTTPLIB)
  ub_unit_test(updater_client_api_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/api_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/api_test_pki.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/api_test_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/api_url_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/api_error_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/api_manifest_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/api_package_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/api_limits_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/api_tls_test.cpp
  )
  target_link_libraries(updater_client_api_tests PRIVATE
    updater_client_api local_update_service test_support PkgConfig::HTTPLIB OpenSSL::SSL
    OpenSSL::Crypto Threads::Threads
  )
endif()
