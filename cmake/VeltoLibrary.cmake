# velto_library(<target> [DEPS <targets>...])
#   A static library from the calling directory's src/*.cpp with include/ as its
#   public headers. Its name joins the global property VELTO_LIBRARIES: the
#   shared library of the Python build takes every one of them whole.
function(velto_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${target} STATIC ${srcs})
  set_property(GLOBAL APPEND PROPERTY VELTO_LIBRARIES ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# velto_unit_tests(<target> [DEPS <targets>...])
#   A GoogleTest binary from the calling directory's tests/*.cpp, registered with
#   ctest. TSAN labels it for the ThreadSanitizer run. Does nothing unless
#   VELTO_TESTS is on.
function(velto_unit_tests target)
  if(NOT VELTO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "TSAN" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${target} COMMAND ${target})
  if(ARG_TSAN)
    set_tests_properties(${target} PROPERTIES LABELS tsan)
    if(NOT TARGET velto_tsan_tests)
      add_custom_target(velto_tsan_tests)
    endif()
    add_dependencies(velto_tsan_tests ${target})
  endif()
endfunction()
