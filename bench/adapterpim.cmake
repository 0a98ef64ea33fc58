# The store adapter's contacts and calendar: adding appointments with global ids and
# attendees (2,000 then 4,000: the cost per add must not grow with the calendar),
# adding contacts, and listing both folders, beside raw SQLite inserts.
if(TARGET pimstore)
  find_package(SQLite3 REQUIRED)
  kavro_add_bench(bench_adapter_pim SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_adapter_pim.cpp
                  LIBS pimstore SQLite::SQLite3)
endif()
