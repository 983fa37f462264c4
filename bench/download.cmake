# The driver of bench/download.sh, which times the engine's package download
# against curl followed by sha256sum on a 1 GiB package.
if(TARGET updater_client_install)
  add_executable(download_bench ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp)
  ub_warnings(download_bench)
  ub_coroutine_target(download_bench)
  target_link_libraries(download_bench PRIVATE
    updater_client_install updater_client_api support CURL::libcurl fmt::fmt
  )
endif()
