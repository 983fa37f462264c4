if(TARGET delta_update_mt_brotli)
  ub_benchmark(mt_brotli_bench ${CMAKE_CURRENT_LIST_DIR}/mt_brotli_bench.cpp)
  target_link_libraries(mt_brotli_bench PRIVATE
    delta_update_mt_brotli delta_update_test_support support PkgConfig::BROTLI OpenSSL::Crypto
  )
endif()
