# The engine controller fed random sequences of PDs received from the server.
if(TARGET kavrolib)
  kavro_add_fuzzer(fuzz_engine_pd SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_engine_pd.cpp LIBS kavrolib)
endif()
