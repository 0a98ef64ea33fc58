# Folder-tree message layer fed random received blocks.
if(TARGET kavrolib)
  kavro_add_fuzzer(fuzz_ft_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ft_messages.cpp LIBS kavrolib)
endif()
# A folder tree after its handshake over the in-memory store, fed blocks of the
# peer, store faults, failed commits and clock jumps.
if(TARGET kavro_testsupport)
  kavro_add_fuzzer(fuzz_ft_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ft_session.cpp ${CMAKE_CURRENT_LIST_DIR}/ScratchDir.cpp LIBS kavro_testsupport)
endif()
