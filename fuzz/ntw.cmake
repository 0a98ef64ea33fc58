# Transport fuzzer: random byte streams read by CNtwImpl::GetMessage.
if(TARGET kavrolib)
  kavro_add_fuzzer(fuzz_ntw_getmessage SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ntw_getmessage.cpp LIBS kavrolib)
endif()
