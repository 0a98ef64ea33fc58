# Transport round trips over loopback against the test fake server, beside the
# CEncComp work the same round trip needs.
if(TARGET kavrolib)
  kavro_add_bench(bench_ntw SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_ntw.cpp
                  ${KAVRO_SOURCE_ROOT}/tests/kavrolib/FakeSyncServer.cpp LIBS kavrolib)
endif()
