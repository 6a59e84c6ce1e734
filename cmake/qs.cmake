# One call per package directory keeps every package built the same way:
#
#   qs_package(NAME [TESTS_PER_FILE] [FILE_TEST_LOCKS stem=lock ...] [DEPS ...]
#              [TEST_DEPS ...] [TESTING_DEPS ...])
#
# in a directory's CMakeLists.txt builds
#   - the static library qs_<NAME> from every *.cpp of the directory that is not a
#     test, fuzz or test support source (a header-only package gets an INTERFACE
#     library);
#   - the package's test support qs_<NAME>_testing, when it has any: its
#     *_testing.h headers and *_testing.cpp sources (a static library with sources,
#     an INTERFACE library without), linking qs_<NAME> and TESTING_DEPS (the other
#     packages' test support its headers include). A package with a testing/ folder
#     has that folder's package as its test support instead (qs_package(NAME_testing
#     ...) there, its DEPS in place of TESTING_DEPS), and its *_testing.h belong to
#     it. Only tests, fuzz targets, benchmarks and testkit link test support; no
#     program of the product does (qs_check_product_links below);
#   - the test executable <NAME>_test from every *_test.cpp, registered with CTest as
#     one test labelled <NAME>, linked with GoogleTest, GoogleMock, the package's
#     test support and TEST_DEPS (which name qs_<OTHER>_testing where the tests
#     include another package's test support); with TESTS_PER_FILE the same one
#     executable is registered as one test per *_test.cpp, <NAME>.<stem>,
#     labelled <NAME> and <stem>, running only the tests that file defines,
#     plus <NAME>.file_split, which checks that every test is run by exactly
#     one of them (cmake/qs_file_tests.cmake). A package
#     whose files run long uses it, so that CTest runs its files in parallel
#     without linking one executable per file; FILE_TEST_LOCKS gives a file's
#     entry a CTest RESOURCE_LOCK (a fixed port its tests bind, say), so that
#     entries holding the same lock never run at once;
#   - in the fuzz build (QS_FUZZ), one libFuzzer target fuzz_<stem> per *_fuzz.cpp,
#     linked as the tests are but without GoogleTest, run by CTest for
#     QS_FUZZ_SECONDS from the seeds in fuzz/corpus/<stem>/ with the options of
#     <stem>_fuzz.options beside it (each target must have one: its max_len lets
#     inputs reach the decoder's size bound).
# Tests get QS_SOURCE_ROOT (the source tree, a const char*; see cmake/test_source_root.h):
# they read their data from there only. Every test binary links the timer guard
# (testkit/timerguard), which fails a test whose timer callbacks wait.
#
#   qs_bench(NAME SOURCES ... DEPS ...)   a Google Benchmark executable bench_<NAME>

set(QS_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under CTest")

# Fuzz findings are symbolized by the compiler's own LLVM (Debian: llvm-N
# beside clang-N); an older one may not read the newer debug information.
if(QS_FUZZ)
  get_filename_component(qs_compiler_dir ${CMAKE_CXX_COMPILER} REALPATH)
  get_filename_component(qs_compiler_dir ${qs_compiler_dir} DIRECTORY)
  find_program(QS_LLVM_SYMBOLIZER llvm-symbolizer HINTS ${qs_compiler_dir} NO_DEFAULT_PATH)
  if(NOT QS_LLVM_SYMBOLIZER)
    message(WARNING "no llvm-symbolizer beside ${CMAKE_CXX_COMPILER} (scripts/setup.sh installs "
                    "llvm-19): fuzz findings print without symbols")
  endif()
endif()

# The source root is compiled into this one generated file rather than into
# every test's compile line, so a new clone still hits the compiler cache.
if(NOT QS_FUZZ)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/test_source_root.cpp CONTENT
       "#include \"cmake/test_source_root.h\"\nconst char* qs_test::SourceRoot() { return \"@PROJECT_SOURCE_DIR@\"; }\n"
       @ONLY)
  add_library(qs_test_source_root STATIC ${CMAKE_BINARY_DIR}/generated/test_source_root.cpp)
  target_include_directories(qs_test_source_root PRIVATE ${PROJECT_SOURCE_DIR})
  # Every test binary fails a test whose timer callbacks wait
  # (testkit/timerguard). Objects, not an archive: nothing refers to them.
  add_library(qs_test_timer_guard OBJECT ${PROJECT_SOURCE_DIR}/testkit/timerguard/timer_guard.cpp)
  target_include_directories(qs_test_timer_guard PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(qs_test_timer_guard PRIVATE qs_base GTest::gtest)
endif()

function(qs_package name)
  cmake_parse_arguments(A "TESTS_PER_FILE" "" "DEPS;TEST_DEPS;TESTING_DEPS;FILE_TEST_LOCKS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB testing_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_testing.h)
  # A package that is itself test support (a testing/ folder's) keeps all of
  # its sources in its one library.
  set(is_testing FALSE)
  if(name MATCHES "_testing$")
    set(is_testing TRUE)
  endif()
  set(lib_sources)
  set(test_sources)
  set(fuzz_sources)
  set(testing_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    elseif(src MATCHES "_testing\\.cpp$" AND NOT is_testing)
      list(APPEND testing_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(lib_sources)
    add_library(qs_${name} STATIC ${lib_sources})
    target_include_directories(qs_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(qs_${name} PUBLIC ${A_DEPS})
  else()
    add_library(qs_${name} INTERFACE)
    target_include_directories(qs_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(qs_${name} INTERFACE ${A_DEPS})
  endif()

  # The package's test support (see above).
  set(testing)
  if(is_testing)
    # Nothing beside: it is test support.
  elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/testing/CMakeLists.txt)
    if(testing_sources OR A_TESTING_DEPS)
      message(FATAL_ERROR "package ${name}: its test support is its testing/ folder's package "
                          "qs_${name}_testing; its *_testing.cpp sources and TESTING_DEPS go there")
    endif()
    set(testing qs_${name}_testing)
  elseif(testing_sources)
    add_library(qs_${name}_testing STATIC ${testing_sources})
    target_include_directories(qs_${name}_testing PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(qs_${name}_testing PUBLIC qs_${name} ${A_TESTING_DEPS})
    set(testing qs_${name}_testing)
  elseif(testing_headers)
    add_library(qs_${name}_testing INTERFACE)
    target_include_directories(qs_${name}_testing INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(qs_${name}_testing INTERFACE qs_${name} ${A_TESTING_DEPS})
    set(testing qs_${name}_testing)
  elseif(A_TESTING_DEPS)
    message(FATAL_ERROR "package ${name} has TESTING_DEPS but no test support (*_testing.h)")
  endif()

  if(test_sources AND NOT QS_FUZZ)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE qs_${name} ${testing} ${A_TEST_DEPS} qs_test_source_root
                          qs_test_timer_guard GTest::gmock GTest::gtest_main)
    target_compile_options(${name}_test PRIVATE
        -include ${PROJECT_SOURCE_DIR}/cmake/test_source_root.h)
    if(A_TESTS_PER_FILE)
      # The entries are made when CTest runs, from the built executable's own
      # list of its tests and their source files.
      set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_file_tests.cmake)
      file(GENERATE OUTPUT ${include_file} CONTENT
           "include([==[${PROJECT_SOURCE_DIR}/cmake/qs_file_tests.cmake]==])\nqs_file_tests([==[${name}]==] [==[$<TARGET_FILE:${name}_test>]==] [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_file_tests_list.cmake]==] [==[${CMAKE_COMMAND}]==] [==[${PROJECT_SOURCE_DIR}/cmake/qs_file_tests.cmake]==] 900 [==[${A_FILE_TEST_LOCKS}]==])\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
    else()
      add_test(NAME ${name} COMMAND ${name}_test --gtest_brief=1)
      set_tests_properties(${name} PROPERTIES LABELS ${name} TIMEOUT 900)
    endif()
  endif()

  if(QS_FUZZ)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(stem ${src} NAME_WE)
      string(REGEX REPLACE "_fuzz$" "" stem ${stem})
      add_executable(fuzz_${stem} ${src})
      target_link_libraries(fuzz_${stem} PRIVATE qs_${name} ${testing} ${A_TEST_DEPS})
      target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer)
      # The target's libFuzzer options (its -max_len above all) sit beside it.
      get_filename_component(dir ${src} DIRECTORY)
      set(options ${dir}/${stem}_fuzz.options)
      if(NOT EXISTS ${options})
        message(FATAL_ERROR "fuzz target ${src} needs ${options} with its max_len")
      endif()
      add_test(NAME fuzz_${stem}
          COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzz.sh $<TARGET_FILE:fuzz_${stem}>
                  ${PROJECT_SOURCE_DIR}/fuzz/corpus/${stem} ${CMAKE_BINARY_DIR}/fuzz-work/${stem}
                  ${QS_FUZZ_SECONDS} ${options})
      set_tests_properties(fuzz_${stem} PROPERTIES LABELS fuzz TIMEOUT 900)
      if(QS_LLVM_SYMBOLIZER)
        set_tests_properties(fuzz_${stem} PROPERTIES
            ENVIRONMENT ASAN_SYMBOLIZER_PATH=${QS_LLVM_SYMBOLIZER})
      endif()
    endforeach()
  endif()
endfunction()

function(qs_bench name)
  if(QS_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# Our libraries must form a layered graph: a cycle among the qs_* libraries
# (one package linking another that links it back, at any depth) means the
# layers have been crossed. Called once at the end of the top CMakeLists.txt;
# it walks the link libraries of every qs_* library target, however it was
# added, and fails configuring with the cycle it found.
function(qs_check_library_cycles)
  _qs_library_targets(${PROJECT_SOURCE_DIR} libraries)
  set_property(GLOBAL PROPERTY _QS_LIBRARIES ${libraries})
  foreach(library IN LISTS libraries)
    _qs_visit_library(${library} "")
  endforeach()
endfunction()

function(_qs_library_targets dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(target MATCHES "^qs_" AND type MATCHES "_LIBRARY$")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _qs_library_targets(${subdir} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# What a target links, itself and through its interface: each item with a
# $<LINK_ONLY:> unwrapped and an alias resolved to its target; the ::@(directory)
# marks of links added from another directory and empty or not-found items left out.
function(_qs_link_items target out)
  get_target_property(type ${target} TYPE)
  set(items)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(items ${target} LINK_LIBRARIES)
  endif()
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  set(links)
  foreach(item IN LISTS items interface)
    if(item MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(item MATCHES "^::@" OR item MATCHES "-NOTFOUND$" OR item STREQUAL "")
      continue()
    endif()
    if(TARGET ${item})
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        set(item ${aliased})
      endif()
    endif()
    list(APPEND links ${item})
  endforeach()
  set(${out} ${links} PARENT_SCOPE)
endfunction()

# The qs_* libraries `library` links, directly.
function(_qs_library_links library out)
  get_property(libraries GLOBAL PROPERTY _QS_LIBRARIES)
  _qs_link_items(${library} items)
  set(links)
  foreach(item IN LISTS items)
    if(item IN_LIST libraries)
      list(APPEND links ${item})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES links)
  set(${out} ${links} PARENT_SCOPE)
endfunction()

# Depth-first walk; `path` is the chain of libraries that led here.
function(_qs_visit_library library path)
  get_property(state GLOBAL PROPERTY _QS_VISIT_${library})
  if(state STREQUAL "done")
    return()
  endif()
  if(state STREQUAL "open")
    list(FIND path ${library} start)
    list(SUBLIST path ${start} -1 cycle)
    list(APPEND cycle ${library})
    list(JOIN cycle " -> " shown)
    message(FATAL_ERROR "the qs_* libraries link in a cycle: ${shown}")
  endif()
  set_property(GLOBAL PROPERTY _QS_VISIT_${library} open)
  _qs_library_links(${library} links)
  foreach(link IN LISTS links)
    _qs_visit_library(${link} "${path};${library}")
  endforeach()
  set_property(GLOBAL PROPERTY _QS_VISIT_${library} done)
endfunction()

# Test support stays out of the product: neither a program of the product nor
# any library it links reaches test support (a package's qs_<NAME>_testing,
# testkit, the tests' own helpers, GoogleTest, Google Benchmark), and no
# library of a package does, whether the product links it today or not.
# Called once at the end of the top CMakeLists.txt with the product's
# programs; it walks every link, however it was added, and fails configuring
# with the product target, the test support it links and the links between.
# A link written as a generator expression fails when it names test support
# anywhere inside, and so does a source of test support (a test, fuzz or test
# support source, a file of testkit or of a testing/ folder, or the objects
# of a test helper) compiled into a target of the product.
function(qs_check_product_links)
  set(roots)
  foreach(program IN LISTS ARGN)
    if(TARGET ${program})
      list(APPEND roots ${program})
    elseif(NOT QS_FUZZ)
      # The fuzz build leaves some programs out; every other build has them all.
      message(FATAL_ERROR "qs_check_product_links: no program ${program}")
    endif()
  endforeach()
  _qs_library_targets(${PROJECT_SOURCE_DIR} libraries)
  foreach(library IN LISTS libraries)
    _qs_is_test_support(${library} test_support)
    if(NOT test_support)
      list(APPEND roots ${library})
    endif()
  endforeach()
  foreach(root IN LISTS roots)
    _qs_visit_product(${root} "")
  endforeach()
endfunction()

function(_qs_is_test_support item out)
  if(item MATCHES "^qs_.*_testing$|^qs_testkit|^qs_test_|^GTest::|^gtest|^gmock|^benchmark::")
    set(${out} TRUE PARENT_SCOPE)
  elseif(item MATCHES "\\$<" AND item MATCHES
                                  "qs_[A-Za-z0-9_]*_testing|qs_testkit|qs_test_|GTest::|gtest|gmock|benchmark::")
    # Inside a generator expression, whatever it wraps.
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Fails when `target`, reached through `path`, compiles a source of test support.
function(_qs_check_product_sources target path)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  get_target_property(interface ${target} INTERFACE_SOURCES)
  foreach(source IN LISTS sources interface)
    if(source MATCHES "-NOTFOUND$" OR source STREQUAL "")
      continue()
    endif()
    # Matched as a path from the top of the source (or build) tree, whatever
    # folder holds the tree.
    set(shown ${source})
    if(source MATCHES "\\$<")
      string(REPLACE "${PROJECT_BINARY_DIR}/" "/" source "${source}")
      string(REPLACE "${PROJECT_SOURCE_DIR}/" "/" source "${source}")
    else()
      if(NOT IS_ABSOLUTE ${source})
        set(source ${source_dir}/${source})
      endif()
      cmake_path(NORMAL_PATH source)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${source} NORMALIZE in_source)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${source} NORMALIZE in_build)
      if(in_build)
        file(RELATIVE_PATH source ${PROJECT_BINARY_DIR} ${source})
      elseif(in_source)
        file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${source})
      endif()
      set(source /${source})
    endif()
    # A source inside a generator expression ends before its closing ">"
    # and may be written from the listing folder; objects are another
    # target's, test support when that target is.
    set(test_source FALSE)
    if(source MATCHES "_(test|testing|fuzz)\\.cpp(>|$)|(^|[/:,])(testkit|testing)/")
      set(test_source TRUE)
    elseif(source MATCHES "TARGET_OBJECTS:([^>]+)>")
      _qs_is_test_support(${CMAKE_MATCH_1} test_source)
    endif()
    if(test_source)
      list(GET path 0 product)
      list(JOIN path " -> " chain)
      message(FATAL_ERROR "the product target ${product} compiles the test support source ${shown} "
                          "into ${target}: ${chain}\n"
                          "Test support is for tests, fuzz targets, benchmarks and testkit only.")
    endif()
  endforeach()
endfunction()

# Depth-first over the targets `target` links; `path` is the chain that led here.
function(_qs_visit_product target path)
  get_property(done GLOBAL PROPERTY _QS_PRODUCT_CLEAN_${target})
  if(done)
    return()
  endif()
  list(APPEND path ${target})
  _qs_check_product_sources(${target} "${path}")
  _qs_link_items(${target} items)
  foreach(item IN LISTS items)
    _qs_is_test_support(${item} test_support)
    if(test_support)
      list(GET path 0 product)
      list(APPEND path ${item})
      list(JOIN path " -> " shown)
      message(FATAL_ERROR "the product target ${product} links the test support ${item}: ${shown}\n"
                          "Test support is for tests, fuzz targets, benchmarks and testkit only.")
    endif()
    if(TARGET ${item})
      get_target_property(imported ${item} IMPORTED)
      if(NOT imported)
        _qs_visit_product(${item} "${path}")
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY _QS_PRODUCT_CLEAN_${target} TRUE)
endfunction()
