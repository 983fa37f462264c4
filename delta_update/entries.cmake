# Archive entries and file hashing: writing package members into the new
# tree, with the hash helpers the rest of package application shares.
add_library(delta_update_entries
  ${CMAKE_CURRENT_LIST_DIR}/src/fd_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/tree_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/file_hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/extract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/archive_entry.cpp
)
ub_warnings(delta_update_entries)
target_link_libraries(delta_update_entries
  PUBLIC support delta_update_manifest varnoke_bsdiff
  PRIVATE OpenSSL::Crypto Threads::Threads
)

if(UB_BUILD_TESTS)
  ub_unit_test(delta_update_entries_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/entries_file_hash_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/entries_archive_entry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/entries_safety_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/entries_tree_root_test.cpp
  )
  target_link_libraries(delta_update_entries_tests PRIVATE
    delta_update_entries test_support support Threads::Threads
  )
endif()
