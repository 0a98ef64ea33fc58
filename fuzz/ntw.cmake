# Transport fuzzer: random byte streams read by CNtwImpl::GetMessage.
if(TARGET kavrolib)
  kavro_add_fuzzer(fuzz_ntw_getmessage SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ntw_getmessage.cpp LIBS kavrolib)
endif()
# Transport in client mode: proxy, SOCKS and login answers through every proxy mode.
if(TARGET kavrolib)
  kavro_add_fuzzer(fuzz_ntw_proxy_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ntw_proxy_answer.cpp ${CMAKE_CURRENT_LIST_DIR}/ScratchDir.cpp LIBS kavrolib)
endif()
