# CRC-32: the library's bulk update beside zlib's crc32 on 1 MiB buffers.
find_package(ZLIB REQUIRED)
kavro_add_bench(bench_crc32 SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_crc32.cpp LIBS baselib ZLIB::ZLIB)
