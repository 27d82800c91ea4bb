add_executable(solve_circuit ${CMAKE_CURRENT_LIST_DIR}/solve_circuit.cpp)
target_link_libraries(solve_circuit PRIVATE Quarnel)
