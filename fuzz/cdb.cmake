# The folder-tree database loader fed random hvdb.bin content.
kavro_add_fuzzer(fuzz_cdb SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_cdb.cpp ${CMAKE_CURRENT_LIST_DIR}/ScratchDir.cpp ${CMAKE_CURRENT_LIST_DIR}/AllocationBudget.cpp LIBS itemlib)
