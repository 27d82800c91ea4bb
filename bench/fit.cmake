lumivar_add_bench(bench_fit SOURCES ${CMAKE_CURRENT_LIST_DIR}/fit_bench.cpp LIBS Quarnel)
target_compile_definitions(bench_fit PRIVATE LUMIVAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
