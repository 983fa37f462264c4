ub_benchmark(manifest_bench manifest_bench.cpp)
target_link_libraries(manifest_bench PRIVATE delta_update_manifest support)
# Its counting operator new and delete are malloc and free underneath.
target_compile_options(manifest_bench PRIVATE -Wno-mismatched-new-delete)
