# The PTX interpreter (decoding, running, module images) as a library of its
# own, so that the software device and the tests share one build of it.
# Include this file from any CMakeLists.txt.
include(${CMAKE_CURRENT_LIST_DIR}/../ptx_reader.cmake)
if(NOT TARGET veloria_ptx_interpreter)
  add_library(veloria_ptx_interpreter STATIC
    ${CMAKE_CURRENT_LIST_DIR}/decode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/execute.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fatbinary.cpp)
  target_include_directories(veloria_ptx_interpreter PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(veloria_ptx_interpreter PUBLIC veloria_driver_abi veloria_ptx_reader PRIVATE ${CMAKE_DL_LIBS})
  # Linked into the software device's shared library.
  set_target_properties(veloria_ptx_interpreter PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endif()
