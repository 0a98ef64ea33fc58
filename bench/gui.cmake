# The client's drawing: a full frame and one list selection move at two screen sizes,
# beside an empty paint of the same window.
if(TARGET kavromailcore)
  kavro_add_bench(bench_gui SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_gui.cpp LIBS kavromailcore kgui kplatform)
  add_dependencies(bench_gui graphicsdll)
endif()
