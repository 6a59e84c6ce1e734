# The CTest entries of a package whose tests run one source file per entry
# (qs_package(... TESTS_PER_FILE)): one test executable, and one entry per
# *_test.cpp that runs only the tests defined in that file.
#
# CTest includes the generated file <name>_file_tests.cmake of the package's
# build folder, which calls qs_file_tests() below. It asks the executable
# which tests it holds and where each is defined (--gtest_list_tests with
# JSON output: suite, test, source file), and adds for every source file
# <stem>_test.cpp the entry <name>.<stem>, labelled <name> and <stem>, whose
# --gtest_filter names that file's tests: a suite defined wholly in the file
# as "Suite.*", the tests of a suite spread over several files one by one.
# The entries are kept in <name>_file_tests_list.cmake and made again when
# the executable is newer. An executable that was not built gives the one
# failing entry <name>_NOT_BUILT, one that cannot list its tests the failing
# entry <name>.list_failed.
#
# Run as a script (cmake -DQS_SPLIT_BINARY=... -DQS_SPLIT_FILTERS=... -P this
# file) it is the check entry <name>.file_split: every test of the executable
# must be run by exactly one entry's filter, so none is lost or run twice.

# The full names ("Suite.Test") of the tests `binary` runs with `args`.
function(_qs_listed_tests binary out)
  execute_process(COMMAND ${binary} --gtest_list_tests ${ARGN}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${binary} --gtest_list_tests ${ARGN} failed (${status}): ${errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(names)
  set(suite "")
  foreach(line IN LISTS lines)
    # A parameterised test's line ends with "  # GetParam() = ...".
    string(REGEX REPLACE "[ ]+#.*$" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite ${CMAKE_MATCH_1})
    elseif(line MATCHES "^  +([^ ]+)$")
      list(APPEND names "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED QS_SPLIT_BINARY)
  _qs_listed_tests(${QS_SPLIT_BINARY} all)
  file(STRINGS ${QS_SPLIT_FILTERS} filters)
  set(covered)
  foreach(filter IN LISTS filters)
    _qs_listed_tests(${QS_SPLIT_BINARY} covered_here --gtest_filter=${filter})
    list(APPEND covered ${covered_here})
  endforeach()
  list(LENGTH all all_count)
  list(LENGTH covered covered_count)
  set(missing ${all})
  list(REMOVE_ITEM missing ${covered})
  set(twice ${covered})
  list(REMOVE_DUPLICATES twice)
  set(unique_count 0)
  list(LENGTH twice unique_count)
  if(missing OR NOT covered_count EQUAL unique_count OR NOT unique_count EQUAL all_count)
    list(JOIN missing " " missing_text)
    message(FATAL_ERROR "the file entries run ${covered_count} tests (${unique_count} distinct) "
                        "of the executable's ${all_count}; in none: ${missing_text}")
  endif()
  message(STATUS "${all_count} tests, each in exactly one file entry")
  return()
endif()

# `locks`: "stem=lock" items; that stem's entry holds the CTest RESOURCE_LOCK.
function(qs_file_tests name binary list_file cmake_command check_script timeout locks)
  if(NOT EXISTS ${binary})
    add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
    return()
  endif()
  # Made again when the executable, this script or the calling file (which
  # carries the locks) changed.
  if(EXISTS ${list_file} AND ${list_file} IS_NEWER_THAN ${binary} AND
     ${list_file} IS_NEWER_THAN ${check_script} AND
     ${list_file} IS_NEWER_THAN ${CMAKE_CURRENT_LIST_FILE})
    include(${list_file})
    return()
  endif()

  # Names of this run's own: a CTest run beside this one may be making them too.
  string(RANDOM LENGTH 12 run)
  set(json ${list_file}.${run}.json)
  execute_process(COMMAND ${binary} --gtest_list_tests --gtest_output=json:${json}
                  OUTPUT_QUIET RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT EXISTS ${json})
    # One failing entry that shows why, and the other packages' tests still run.
    file(REMOVE ${json})
    add_test(${name}.list_failed ${binary} --gtest_list_tests)
    set_tests_properties(${name}.list_failed PROPERTIES LABELS ${name})
    return()
  endif()
  file(READ ${json} listing)
  file(REMOVE ${json})

  # suite -> its files; file stem -> its suites and its tests.
  set(stems)
  string(JSON suite_count LENGTH "${listing}" testsuites)
  if(suite_count GREATER 0)
    math(EXPR last_suite "${suite_count} - 1")
    foreach(i RANGE ${last_suite})
      string(JSON suite GET "${listing}" testsuites ${i} name)
      string(JSON test_count LENGTH "${listing}" testsuites ${i} testsuite)
      math(EXPR last_test "${test_count} - 1")
      set(suite_stems)
      foreach(j RANGE ${last_test})
        string(JSON test GET "${listing}" testsuites ${i} testsuite ${j} name)
        string(JSON file ERROR_VARIABLE no_file GET "${listing}" testsuites ${i} testsuite ${j} file)
        if(no_file)
          message(FATAL_ERROR "${binary} names no source file for ${suite}.${test}")
        endif()
        get_filename_component(stem "${file}" NAME_WE)
        string(REGEX REPLACE "_test$" "" stem "${stem}")
        list(APPEND stems ${stem})
        list(APPEND suite_stems ${stem})
        list(APPEND _tests_${stem} "${suite}.${test}")
        list(APPEND _suites_${stem} "${suite}")
      endforeach()
      list(REMOVE_DUPLICATES suite_stems)
      list(LENGTH suite_stems spread)
      set(_spread_${suite} ${spread})
    endforeach()
  endif()
  list(REMOVE_DUPLICATES stems)
  list(SORT stems)

  set(entries "")
  set(filters "")
  foreach(stem IN LISTS stems)
    set(patterns)
    list(REMOVE_DUPLICATES _suites_${stem})
    foreach(suite IN LISTS _suites_${stem})
      if(_spread_${suite} EQUAL 1)
        list(APPEND patterns "${suite}.*")
      else()
        foreach(test IN LISTS _tests_${stem})
          if(test MATCHES "^(.*)\\.[^.]+$" AND CMAKE_MATCH_1 STREQUAL suite)
            list(APPEND patterns "${test}")
          endif()
        endforeach()
      endif()
    endforeach()
    list(JOIN patterns ":" filter)
    string(APPEND filters "${filter}\n")
    set(lock_property "")
    foreach(item IN LISTS locks)
      if(item MATCHES "^${stem}=(.+)$")
        set(lock_property " RESOURCE_LOCK [==[${CMAKE_MATCH_1}]==]")
      endif()
    endforeach()
    string(APPEND entries
           "add_test([==[${name}.${stem}]==] [==[${binary}]==] --gtest_brief=1 [==[--gtest_filter=${filter}]==])\n"
           "set_tests_properties([==[${name}.${stem}]==] PROPERTIES LABELS [==[${name};${stem}]==] TIMEOUT ${timeout}${lock_property})\n")
  endforeach()
  file(WRITE ${list_file}.${run}.filters "${filters}")
  file(RENAME ${list_file}.${run}.filters ${list_file}.filters)
  string(APPEND entries
         "add_test([==[${name}.file_split]==] [==[${cmake_command}]==] [==[-DQS_SPLIT_BINARY=${binary}]==] "
         "[==[-DQS_SPLIT_FILTERS=${list_file}.filters]==] -P [==[${check_script}]==])\n"
         "set_tests_properties([==[${name}.file_split]==] PROPERTIES LABELS [==[${name}]==] TIMEOUT ${timeout})\n")
  # Written whole, then renamed: a CTest run beside this one reads either list.
  file(WRITE ${list_file}.${run}.tmp "${entries}")
  file(RENAME ${list_file}.${run}.tmp ${list_file})
  include(${list_file})
endfunction()
