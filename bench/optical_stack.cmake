lumivar_add_bench(bench_optical_stack SOURCES ${CMAKE_CURRENT_LIST_DIR}/optical_stack_bench.cpp LIBS lumivar_lite)
target_include_directories(bench_optical_stack PRIVATE ${CMAKE_SOURCE_DIR})
