ub_test_program(support_sha256_tests
  SOURCES sha256_test.cpp
  LABELS unit
  LINK support
)
