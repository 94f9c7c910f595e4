# The module that cipher_module_demo loads: built next to the demo program,
# which finds it there through QDCreateObjectFromFile.
add_library(quendal_demo_module MODULE ${CMAKE_CURRENT_LIST_DIR}/modules/demo_module.cpp)
target_include_directories(quendal_demo_module PRIVATE
  ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_LIST_DIR}/modules)
set_target_properties(quendal_demo_module PROPERTIES
  PREFIX "lib"
  OUTPUT_NAME quendal_demo_module
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY "$<TARGET_FILE_DIR:example_cipher_module_demo>")
add_dependencies(example_cipher_module_demo quendal_demo_module)
target_include_directories(example_cipher_module_demo PRIVATE ${CMAKE_CURRENT_LIST_DIR}/modules)
