lumivar_add_bench(bench_optics_arrays
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/optics_arrays_bench.cpp
  LIBS lumivar_lite)
