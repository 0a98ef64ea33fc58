# Message store: inserting and listing messages, beside raw SQLite inserts.
find_package(SQLite3 REQUIRED)
kavro_add_bench(bench_msgstore SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_msgstore.cpp
                LIBS kplatform SQLite::SQLite3)
