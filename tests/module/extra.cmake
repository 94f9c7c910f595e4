# Test modules for test_module, each a MODULE library without a link to
# quendal (a module needs only quendal/module.h):
#   libqdtest_module.so     next to the test binary (tag 1)
#   libqdtest_nosym.so      next to the test binary, no DllGetClassObject
#   libqdtest_elsewhere.so  in elsewhere/ below it, with a SONAME, so that a
#                           copy loaded by path is found by its name (tag 2)
#   libqdtest_libside.so    next to libquendal.so (tag 3)
set(_qdtest_module_src ${CMAKE_CURRENT_LIST_DIR}/test_module.cpp)
set(_qdtest_module_dir ${CMAKE_CURRENT_LIST_DIR})
set(_qdtest_modules "")
foreach(_m IN ITEMS module nosym elsewhere libside)
  set(_t qdtest_${_m})
  add_library(${_t} MODULE ${_qdtest_module_src})
  target_include_directories(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/include ${_qdtest_module_dir})
  set_target_properties(${_t} PROPERTIES
    PREFIX "lib"
    OUTPUT_NAME qdtest_${_m}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY "$<TARGET_FILE_DIR:${target}>")
  list(APPEND _qdtest_modules ${_t})
endforeach()
target_compile_definitions(qdtest_module PRIVATE QDTEST_MODULE_TAG=1)
target_compile_definitions(qdtest_nosym PRIVATE QDTEST_NO_CLASS_OBJECT)
target_compile_definitions(qdtest_elsewhere PRIVATE QDTEST_MODULE_TAG=2)
set_target_properties(qdtest_elsewhere PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "$<TARGET_FILE_DIR:${target}>/elsewhere")
target_link_options(qdtest_elsewhere PRIVATE "-Wl,-soname,libqdtest_elsewhere.so")
target_compile_definitions(qdtest_libside PRIVATE QDTEST_MODULE_TAG=3)
set_target_properties(qdtest_libside PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "$<TARGET_FILE_DIR:quendal>")

add_dependencies(${target} ${_qdtest_modules})
target_include_directories(${target} PRIVATE ${_qdtest_module_dir})
target_compile_definitions(${target} PRIVATE
  "QDTEST_ELSEWHERE_MODULE=\"$<TARGET_FILE:qdtest_elsewhere>\"")
