ub_unit_test(support_runtime_tests
  runtime_thread_name_test.cpp
  runtime_channel_test.cpp
  runtime_semaphore_test.cpp
  runtime_join_set_test.cpp
  runtime_blocking_test.cpp
  runtime_workers_test.cpp
)
target_link_libraries(support_runtime_tests PRIVATE support)
