# Shared fixtures of the task tests.
target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tasks/task_fixtures.cpp)
