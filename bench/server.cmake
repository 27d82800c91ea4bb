lumivar_add_bench(bench_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_bench.cpp LIBS server_lib)
