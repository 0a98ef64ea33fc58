# The folder-tree database: load, save and lookup at scale.
kavro_add_bench(bench_cdb SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_cdb.cpp LIBS itemlib)
