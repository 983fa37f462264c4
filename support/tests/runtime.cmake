ub_test_program(support_runtime_tests
  SOURCES
    thread_name_test.cpp
    channel_test.cpp
    fifo_semaphore_test.cpp
    join_set_test.cpp
    blocking_pool_test.cpp
    runtime_test.cpp
  LABELS unit
  LINK support
)
