# One CTest test per test suite (fixture) of a test program, found when CTest runs.
#
# Starting a test process costs little in a plain build but seconds under the address sanitizer
# (the loader relocates and the runtime registers a very large number of instrumented objects),
# so a test per process would spend most of the suite's time starting processes. A suite runs in
# one process, its tests one after the other as the framework runs them; suites still run in
# parallel. To run one test alone: the program with --gtest_filter=Suite.Test.
#
# Used two ways: included by the project (velmo_test_suites), and run by CTest through the file
# it generates, which lists the program's suites again whenever the program is newer than the list.

if(VELMO_SUITES_PROGRAM)
  # CTest side: write the add_test lines of `VELMO_SUITES_PROGRAM` into `VELMO_SUITES_LIST`.
  execute_process(COMMAND "${VELMO_SUITES_PROGRAM}" --gtest_list_tests
                  WORKING_DIRECTORY "${VELMO_SUITES_WORKDIR}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
  set(lines "")
  if(NOT status EQUAL 0)
    # A program that cannot list its tests fails as a test of its own instead of vanishing.
    string(APPEND lines "add_test(\"${VELMO_SUITES_PREFIX}.listing\" \"${VELMO_SUITES_PROGRAM}\" --gtest_list_tests)\n")
  else()
    string(REPLACE "\n" ";" listing "${listing}")
    foreach(line IN LISTS listing)
      # Suite lines start in the first column: "Suite.", "Prefix/Suite/0.  # TypeParam = ...".
      if(line MATCHES "^([^ #][^ ]*)\\.")
        set(suite "${CMAKE_MATCH_1}")
        set(test "${VELMO_SUITES_PREFIX}.${suite}")
        string(APPEND lines "add_test(\"${test}\" \"${VELMO_SUITES_PROGRAM}\" \"--gtest_filter=${suite}.*\")\n")
        string(APPEND lines "set_tests_properties(\"${test}\" PROPERTIES WORKING_DIRECTORY \"${VELMO_SUITES_WORKDIR}\""
                            " ENVIRONMENT \"${VELMO_SUITES_ENVIRONMENT}\" TIMEOUT ${VELMO_SUITES_TIMEOUT})\n")
      endif()
    endforeach()
  endif()
  file(WRITE "${VELMO_SUITES_LIST}" "${lines}")
  return()
endif()

set(VELMO_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# Registers the suites of test program `target`, found when CTest runs. `ENVIRONMENT` is a list of
# NAME=value entries; TIMEOUT is per suite, in seconds. PREFIX names the tests (the program's name
# without "test_" when omitted): a program registered again, in another environment, needs one of
# its own.
function(velmo_test_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT;PREFIX" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  if(ARG_PREFIX)
    set(prefix "${ARG_PREFIX}")
  else()
    string(REGEX REPLACE "^test_" "" prefix "${target}")
  endif()
  set(list "${CMAKE_CURRENT_BINARY_DIR}/${prefix}_suites.cmake")
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${prefix}_suites_include.cmake")
  file(GENERATE OUTPUT "${include}" CONTENT
"set(program \"$<TARGET_FILE:${target}>\")
set(list \"${list}\")
if(NOT EXISTS \"\${list}\" OR \"\${program}\" IS_NEWER_THAN \"\${list}\")
  set(VELMO_SUITES_PROGRAM \"\${program}\")
  set(VELMO_SUITES_LIST \"\${list}\")
  set(VELMO_SUITES_PREFIX \"${prefix}\")
  set(VELMO_SUITES_WORKDIR \"${CMAKE_CURRENT_BINARY_DIR}\")
  set(VELMO_SUITES_ENVIRONMENT \"${ARG_ENVIRONMENT}\")
  set(VELMO_SUITES_TIMEOUT ${ARG_TIMEOUT})
  include(\"${VELMO_TEST_SUITES_SCRIPT}\")
endif()
include(\"\${list}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()
