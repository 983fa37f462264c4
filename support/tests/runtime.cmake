ub_test_program(support_runtime_tests
  SOURCES
    runtime_thread_name_test.cpp
    runtime_channel_test.cpp
    runtime_semaphore_test.cpp
    runtime_join_set_test.cpp
    runtime_blocking_test.cpp
    runtime_workers_test.cpp
  LABELS unit
  LINK support
)
