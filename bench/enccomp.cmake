# Compression and encryption of message bodies: CEncComp against the raw
# zlib + OpenSSL calls it is made of.
if(TARGET kavrolib)
  find_package(ZLIB REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  kavro_add_bench(bench_enccomp SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_enccomp.cpp
                  LIBS kavrolib ZLIB::ZLIB OpenSSL::Crypto)
endif()
