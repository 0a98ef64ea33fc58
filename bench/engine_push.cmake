# Push latency of one engine on a real runner, over loopback against the test
# sync server, beside a bare loopback wake-up under the same schedule.
if(TARGET kavro_testsupport)
  kavro_add_bench(bench_engine_push SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_engine_push.cpp
                  ${KAVRO_SOURCE_ROOT}/tests/kavrolib/FakeSyncServer.cpp LIBS kavro_testsupport)
endif()
