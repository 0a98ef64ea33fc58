# Random bytes as both copies of a safe file: loading must pick a valid copy or fail,
# and a save after it must load back unchanged.
kavro_add_fuzzer(fuzz_safefile SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_safefile.cpp ${CMAKE_CURRENT_LIST_DIR}/ScratchDir.cpp LIBS baselib)
