# The driver of bench/apply.sh, which times package application against
# brotli, tar and sha256sum on a generated tree.
if(TARGET delta_update AND TARGET test_support)
  add_executable(apply_bench ${CMAKE_CURRENT_LIST_DIR}/apply_bench.cpp)
  ub_warnings(apply_bench)
  target_link_libraries(apply_bench PRIVATE
    delta_update delta_update_test_support test_support support PkgConfig::BROTLI OpenSSL::Crypto
  )
endif()
