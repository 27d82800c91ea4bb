lumivar_add_bench(bench_solver SOURCES ${CMAKE_CURRENT_LIST_DIR}/solver_bench.cpp LIBS Quarnel)
target_compile_definitions(bench_solver PRIVATE LUMIVAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
