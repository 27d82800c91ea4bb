lumivar_add_bench(bench_kernel SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_bench.cpp LIBS tarvik)
target_include_directories(bench_kernel PRIVATE ${CMAKE_SOURCE_DIR})
