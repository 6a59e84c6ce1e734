# Helpers that keep every package's CMakeLists short and alike.
#
#   qs_library(NAME SOURCES ... [DEPS ...])  static library qs_<NAME>
#   qs_test(NAME SOURCES ... [DEPS ...])     test executable <NAME>_test, one CTest entry
#   qs_fuzz(NAME SOURCE ... [DEPS ...])      libFuzzer target fuzz_<NAME>, run by CTest for a
#                                            short time from fuzz/corpus/<NAME>
#   qs_bench(NAME SOURCES ... [DEPS ...])    Google Benchmark executable bench_<NAME>

set(QS_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under CTest")

function(qs_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qs_${name} STATIC ${A_SOURCES})
  target_include_directories(qs_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qs_${name} PUBLIC ${A_DEPS})
endfunction()

function(qs_test name)
  if(QS_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${A_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
      QS_SHARED_ROOT="${QS_SHARED_ROOT}" QS_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name}_test --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS ${name} TIMEOUT 600)
endfunction()

function(qs_fuzz name)
  if(NOT QS_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  add_test(NAME fuzz_${name}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzz.sh $<TARGET_FILE:fuzz_${name}> ${corpus} ${work} ${QS_FUZZ_SECONDS})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()

function(qs_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
