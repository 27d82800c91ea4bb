lumivar_add_bench(bench_tmm SOURCES ${CMAKE_CURRENT_LIST_DIR}/tmm_bench.cpp LIBS lumivar_lite)
