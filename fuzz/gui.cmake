# The resource-pack reader (a pack must parse only when every entry lies inside it)
# and the notification bubble's HTML renderer (any bytes: bounded text, no crash).
kavro_add_fuzzer(fuzz_respack SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_respack.cpp LIBS kplatform)
kavro_add_fuzzer(fuzz_bubblehtml SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bubblehtml.cpp LIBS kgui kplatform)
# The presenter's script reader (checked, not run: any bytes are refused or accepted
# by line, and a snapshot name never leaves the snapshot folder).
kavro_add_fuzzer(fuzz_script SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_script.cpp LIBS kgui kplatform)
