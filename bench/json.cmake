ub_benchmark(json_bench json_bench.cpp)
target_link_libraries(json_bench PRIVATE support)
