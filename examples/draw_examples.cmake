add_executable(draw_examples ${CMAKE_CURRENT_LIST_DIR}/draw_examples.cpp)
target_link_libraries(draw_examples PRIVATE drawing)
