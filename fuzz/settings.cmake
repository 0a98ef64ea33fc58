# The settings files' readers, and the current settings' write and read back.
if(TARGET kavrolib)
  kavro_add_fuzzer(fuzz_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_settings.cpp ${CMAKE_CURRENT_LIST_DIR}/ScratchDir.cpp LIBS kavrolib)
endif()
