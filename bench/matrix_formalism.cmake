lumivar_add_bench(bench_matrix_formalism SOURCES ${CMAKE_CURRENT_LIST_DIR}/matrix_formalism_bench.cpp LIBS lumivar_lite)
target_compile_definitions(bench_matrix_formalism PRIVATE LUMIVAR_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data")
