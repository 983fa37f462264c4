# The driver of bench/download.sh, which times the engine's package download
# against curl followed by sha256sum on a 1 GiB package.
if(TARGET updater_client_tasks)
  add_executable(download_bench ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp)
  ub_warnings(download_bench)
  # GCC 12 takes the aligned allocation of Asio's coroutine frames for a
  # mismatched new and delete: a false positive.
  target_compile_options(download_bench PRIVATE -Wno-mismatched-new-delete)
  target_link_libraries(download_bench PRIVATE
    updater_client_tasks updater_client_api support CURL::libcurl fmt::fmt
  )
endif()
