# The store adapter's mail path: CommandAdd of 10,000 mails in engine batches of 100
# and alone, beside raw SQLite writing the same rows in the same pattern.
if(TARGET pimstore)
  find_package(SQLite3 REQUIRED)
  kavro_add_bench(bench_adapter_mail SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_adapter_mail.cpp
                  LIBS pimstore SQLite::SQLite3)
endif()
