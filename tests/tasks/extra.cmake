# Shared fixtures of the task tests, and the task's internal queues, which
# the queue tests use directly (they are not exported by the library).
target_sources(${target} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tasks/task_fixtures.cpp
  ${PROJECT_SOURCE_DIR}/tasks/task_queue.cpp)
