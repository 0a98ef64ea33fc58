# The logger: a suppressed line beside a written one.
kavro_add_bench(bench_logger SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_logger.cpp LIBS loglib)
