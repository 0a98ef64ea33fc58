# Item parsers: the string and digest primitives, and every item class behind
# ItemFactory with its serialize/parse round trip.
kavro_add_fuzzer(fuzz_item_primitives SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_item_primitives.cpp LIBS itemlib)
kavro_add_fuzzer(fuzz_items SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_items.cpp ${CMAKE_CURRENT_LIST_DIR}/AllocationBudget.cpp LIBS itemlib)
