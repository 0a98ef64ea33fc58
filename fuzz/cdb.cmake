# The folder-tree database loader fed random hvdb.bin content.
kavro_add_fuzzer(fuzz_cdb SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_cdb.cpp LIBS itemlib)
