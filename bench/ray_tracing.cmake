lumivar_add_bench(bench_ray_tracing SOURCES ${CMAKE_CURRENT_LIST_DIR}/ray_tracing_bench.cpp LIBS lumivar_lite)
