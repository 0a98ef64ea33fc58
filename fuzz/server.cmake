# The reference server's parsers of what arrives from the network or the
# control socket: the login block, the HTTP request reader (with the
# conformance check of a received block), the control command line.
if(TARGET kavroserver)
  kavro_add_fuzzer(fuzz_server_login SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_server_login.cpp LIBS kavroserver)
  kavro_add_fuzzer(fuzz_server_http SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_server_http.cpp LIBS kavroserver)
  kavro_add_fuzzer(fuzz_server_control SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_server_control.cpp LIBS kavroserver)
endif()
