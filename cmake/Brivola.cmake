# Helpers shared by every package's CMakeLists.txt.
#
#   brivola_library(<pkg> SOURCES a.cpp b.cpp DEPS base ...)
#     makes the static library brivola_<pkg> with src/ on the include path,
#     so code includes "<pkg>/<file>.h".
#   brivola_tests(<pkg> SOURCES a_test.cpp ... DEPS ...)
#     makes <pkg>_tests linked with gtest_main and registers it with CTest.
#     Under the Windows toolchain CTest runs it through wine (the emulator).

function(brivola_library pkg)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(brivola_${pkg} STATIC ${A_SOURCES})
  target_include_directories(brivola_${pkg} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(dep ${A_DEPS})
    target_link_libraries(brivola_${pkg} PUBLIC brivola_${dep})
  endforeach()
  if(A_LIBS)
    target_link_libraries(brivola_${pkg} PUBLIC ${A_LIBS})
  endif()
endfunction()

function(brivola_tests pkg)
  if(NOT BRIVOLA_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${pkg}_tests ${A_SOURCES})
  target_link_libraries(${pkg}_tests PRIVATE brivola_${pkg} gtest gtest_main)
  foreach(dep ${A_DEPS})
    target_link_libraries(${pkg}_tests PRIVATE brivola_${dep})
  endforeach()
  if(A_LIBS)
    target_link_libraries(${pkg}_tests PRIVATE ${A_LIBS})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${pkg} COMMAND ${pkg}_tests --gtest_color=no)
  set_tests_properties(${pkg} PROPERTIES TIMEOUT ${A_TIMEOUT})
endfunction()
