# The simulator's readers of mail written by others: MIME messages imported into a
# store, vCard and iCalendar files, and the EMAIL2 provisioning documents.
if(TARGET handsetcore)
  kavro_add_fuzzer(fuzz_eml_import SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_eml_import.cpp ${CMAKE_CURRENT_LIST_DIR}/ScratchDir.cpp LIBS handsetcore)
  kavro_add_fuzzer(fuzz_vcard SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vcard.cpp LIBS handsetcore)
  kavro_add_fuzzer(fuzz_ical SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ical.cpp LIBS handsetcore)
endif()
kavro_add_fuzzer(fuzz_email2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_email2.cpp ${CMAKE_CURRENT_LIST_DIR}/ScratchDir.cpp LIBS kplatform)
