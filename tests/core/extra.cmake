# Extra pieces of the core tests (included with ${target} = test_core).

# A binary without the capturing log hook, for what the library does before
# (or without) a hook, and for the process-wide key table, which a test can
# only fill in a process of its own.
add_executable(test_core_isolated
  ${CMAKE_CURRENT_LIST_DIR}/isolated/isolated_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/isolated/nohook_log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/isolated/key_table_test.cpp)
target_link_libraries(test_core_isolated PRIVATE quendal GTest::gtest Threads::Threads)
target_include_directories(test_core_isolated PRIVATE ${PROJECT_SOURCE_DIR})
gtest_discover_tests(test_core_isolated
  DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS core TIMEOUT 120)
