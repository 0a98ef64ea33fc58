# Engine and HTTP client fuzzers: received blocks and byte streams in front of messages.
if(TARGET kavrolib)
  kavro_add_fuzzer(fuzz_enccomp SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_enccomp.cpp LIBS kavrolib)
endif()
if(TARGET baselib)
  kavro_add_fuzzer(fuzz_httpresponse SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_httpresponse.cpp LIBS baselib)
endif()
