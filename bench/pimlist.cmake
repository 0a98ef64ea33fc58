# Contacts and calendar: walking 20,000 contacts and 20,000 appointments through the
# item collections, beside a raw SQLite scan of the same rows.
find_package(SQLite3 REQUIRED)
kavro_add_bench(bench_pimlist SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_pimlist.cpp
                LIBS kplatform SQLite::SQLite3)
