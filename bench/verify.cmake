# The driver of bench/verify.sh, which times tree verification against
# sha256sum, single-threaded and in parallel, on a generated tree.
if(TARGET delta_update_verify)
  add_executable(verify_bench ${CMAKE_CURRENT_LIST_DIR}/verify_bench.cpp)
  ub_warnings(verify_bench)
  target_link_libraries(verify_bench PRIVATE delta_update_verify support fmt::fmt)
endif()
