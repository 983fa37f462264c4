# The driver of bench/apply.sh, which times package application against
# brotli, tar and sha256sum on a generated tree.
if(TARGET delta_update AND TARGET test_support)
  add_executable(apply_bench
    ${CMAKE_CURRENT_LIST_DIR}/apply_bench.cpp
    ${PROJECT_SOURCE_DIR}/delta_update/tests/mt_brotli_writer.cpp
  )
  ub_warnings(apply_bench)
  target_link_libraries(apply_bench PRIVATE
    delta_update test_support support PkgConfig::BROTLI OpenSSL::Crypto
  )
endif()
