# Folder-tree message layer fed random received blocks.
if(TARGET kavrolib)
  kavro_add_fuzzer(fuzz_ft_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ft_messages.cpp LIBS kavrolib)
endif()
