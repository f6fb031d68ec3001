# The PTX reader as a library of its own, so that the software device and the
# tests share one build of it. Include this file from any CMakeLists.txt.
if(NOT TARGET veloria_ptx_reader)
  add_library(veloria_ptx_reader STATIC ${CMAKE_CURRENT_LIST_DIR}/ptx_reader.cpp)
  target_include_directories(veloria_ptx_reader PUBLIC ${CMAKE_CURRENT_LIST_DIR})
endif()
