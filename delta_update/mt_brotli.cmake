# The indexed brotli container reader, with its own decoding threads.
add_library(delta_update_mt_brotli
  ${CMAKE_CURRENT_LIST_DIR}/src/mt_brotli_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/mt_brotli_reader.cpp
)
ub_warnings(delta_update_mt_brotli)
target_link_libraries(delta_update_mt_brotli
  PUBLIC support
  PRIVATE PkgConfig::BROTLI OpenSSL::Crypto Threads::Threads
)

if(UB_BUILD_TESTS)
  ub_unit_test(delta_update_mt_brotli_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/mt_brotli_writer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mt_brotli_decode_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mt_brotli_reader_test.cpp
  )
  target_link_libraries(delta_update_mt_brotli_tests PRIVATE
    delta_update_mt_brotli support PkgConfig::BROTLI OpenSSL::Crypto Threads::Threads
  )
endif()
