# Store adapter fuzzers: downloads.bin as loaded, server HTML bodies to text, and
# recipient texts.
if(TARGET pimstore)
  kavro_add_fuzzer(fuzz_adapter_downloads SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_adapter_downloads.cpp LIBS pimstore)
  kavro_add_fuzzer(fuzz_adapter_html SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_adapter_html.cpp LIBS pimstore)
  kavro_add_fuzzer(fuzz_adapter_recipients SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_adapter_recipients.cpp LIBS pimstore)
endif()
