# The folder tree applying pushed mails and pairing an INIT, over the in-memory
# store and the in-process link (the test-support library).
if(TARGET kavro_testsupport)
  kavro_add_bench(bench_foldertree SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_foldertree.cpp LIBS kavro_testsupport)
endif()
