# The folder tree's walk and a handset change from report to acknowledgement, over
# the in-memory store and the in-process link (the test-support library).
if(TARGET kavro_testsupport)
  kavro_add_bench(bench_foldertree_walk SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_foldertree_walk.cpp LIBS kavro_testsupport)
endif()
