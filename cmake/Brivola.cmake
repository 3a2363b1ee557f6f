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

# --- Fuzzing --------------------------------------------------------------------------
#
#   brivola_fuzz(<name> SOURCES a_fuzz.cpp ... DEPS <pkg> ... [LIBS ...] [CORPUS <dir>])
#     makes the libFuzzer executable fuzz_<name> (a name that already starts with
#     "fuzz_" is kept) from sources defining LLVMFuzzerTestOneInput. It is built only in
#     a tree configured with clang and -DBRIVOLA_FUZZ=ON (scripts/test uses build/fuzz);
#     elsewhere the call does nothing. CTest in that tree runs each target for
#     BRIVOLA_FUZZ_SECONDS, starting from the seed files in CORPUS if given; what it
#     learns is kept in <build>/fuzz-corpus/<target>, crashes go to <build>/fuzz-crashes.
#     `ninja fuzz` builds every fuzz target.

option(BRIVOLA_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(BRIVOLA_FUZZ_SECONDS 20 CACHE STRING "How long CTest runs each fuzz target")

if(BRIVOLA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BRIVOLA_FUZZ needs clang: configure with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Everything is instrumented for coverage and checked by AddressSanitizer;
  # only the fuzz executables link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz)
  enable_testing()
endif()

function(brivola_fuzz name)
  if(NOT BRIVOLA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS;LIBS" ${ARGN})
  if(name MATCHES "^fuzz_")
    set(t ${name})
  else()
    set(t fuzz_${name})
  endif()
  add_executable(${t} ${A_SOURCES})
  target_link_options(${t} PRIVATE -fsanitize=fuzzer)
  foreach(dep ${A_DEPS})
    target_link_libraries(${t} PRIVATE brivola_${dep})
  endforeach()
  if(A_LIBS)
    target_link_libraries(${t} PRIVATE ${A_LIBS})
  endif()
  add_dependencies(fuzz ${t})

  set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${t})
  set(crashes ${CMAKE_BINARY_DIR}/fuzz-crashes)
  set(seeds)
  if(A_CORPUS)
    get_filename_component(seeds ${A_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  # libFuzzer writes new inputs into the first folder and only reads the others.
  add_test(NAME ${t}
    COMMAND sh -c "mkdir -p \"$2\" \"$3\" && exec \"$0\" -max_total_time=$1 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=\"$3/$4-\" \"$2\" $5"
      $<TARGET_FILE:${t}> ${BRIVOLA_FUZZ_SECONDS} ${work} ${crashes} ${t} ${seeds})
  math(EXPR limit "${BRIVOLA_FUZZ_SECONDS} + 120")
  set_tests_properties(${t} PROPERTIES TIMEOUT ${limit} LABELS fuzz)
endfunction()

# --- The Windows executable -------------------------------------------------------------
#
#   brivola_windows_resources(<target>)
#     On Windows: makes <target> a GUI-subsystem program named BrivolaConnect.exe and
#     links in src/main/brivola-connect.rc: the icon (resource 1, drawn at build time by
#     src/main/brivola-connect-icon.py), the version resource and the application
#     manifest. Registers the test <target>_resources, which reads the finished .exe
#     back and checks all of that plus that it needs no MinGW runtime DLL.
#     Elsewhere it does nothing.

set(BRIVOLA_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(brivola_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_filename_component(main ${BRIVOLA_CMAKE_DIR}/../src/main ABSOLUTE)
  set(rc ${main}/brivola-connect.rc)
  set(manifest ${main}/brivola-connect.manifest)
  set(icon_py ${main}/brivola-connect-icon.py)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(ico ${gen}/brivola-connect.ico)
  set(res ${gen}/brivola-connect-rc${CMAKE_CXX_OUTPUT_EXTENSION})

  # The version is written out in the .rc and the manifest (windres copies the manifest
  # verbatim): refuse to build when either disagrees with the project's.
  set(v ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
  string(REPLACE "." "\\." v_re "${v}")
  file(READ ${manifest} text)
  if(NOT text MATCHES "name=\"Brivola\\.Connect\"[ \t\r\n]+version=\"${v_re}\\.0\"")
    message(FATAL_ERROR "${manifest}: the assemblyIdentity version must be ${v}.0")
  endif()
  string(REPLACE "." "," v_commas "${v}")
  file(READ ${rc} text)
  if(NOT text MATCHES "FILEVERSION +${v_commas},0" OR NOT text MATCHES "PRODUCTVERSION +${v_commas},0"
     OR NOT text MATCHES "\"FileVersion\", \"${v_re}\"" OR NOT text MATCHES "\"ProductVersion\", \"${v_re}\"")
    message(FATAL_ERROR "${rc}: the file and product versions must be ${v}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rc} ${manifest})

  if(CMAKE_RC_COMPILER)
    set(windres ${CMAKE_RC_COMPILER})
  else()
    find_program(windres NAMES x86_64-w64-mingw32-windres windres REQUIRED)
  endif()

  add_custom_command(OUTPUT ${ico}
    COMMAND ${Python3_EXECUTABLE} ${icon_py} ${ico}
    DEPENDS ${icon_py}
    COMMENT "Drawing the program icon"
    VERBATIM)
  # windres runs directly rather than through CMake's RC language, so that the
  # C/C++ warning and sanitizer flags never reach it.
  add_custom_command(OUTPUT ${res}
    COMMAND ${windres} --input-format=rc --output-format=coff
      -I ${gen} -I ${main}
      -i ${rc} -o ${res}
    DEPENDS ${rc} ${manifest} ${ico}
    COMMENT "Compiling the Windows resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${res})
  set_source_files_properties(${res} TARGET_DIRECTORY ${target}
    PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON OUTPUT_NAME BrivolaConnect)

  if(BRIVOLA_TESTS)
    add_test(NAME ${target}_resources
      COMMAND ${Python3_EXECUTABLE} ${BRIVOLA_CMAKE_DIR}/check-windows-exe.py
        --version ${v} $<TARGET_FILE:${target}>)
    set_tests_properties(${target}_resources PROPERTIES TIMEOUT 60)
  endif()
endfunction()
