# Read by CTest before it runs (see mvr_test()): lists a test program's cases and adds one
# test per test suite, run as one process with --gtest_filter=<suite>.*. Starting a
# sanitized program (and its leak check at exit) costs more than most cases, so a process
# per suite rather than per case; a failing case still names itself in the output.
#
# Expects MVR_EXE, MVR_NAME (the program), MVR_LABEL, MVR_WORKDIR, MVR_LIST (a cache of the
# generated tests), MVR_BASE_TIMEOUT / MVR_CASE_TIMEOUT (seconds) and MVR_COST.

if(NOT EXISTS "${MVR_EXE}")
  add_test("${MVR_NAME}_NOT_BUILT" "${MVR_NAME}_NOT_BUILT")
  return()
endif()

# List again only when the program or these settings are newer than the cached list.
if(NOT EXISTS "${MVR_LIST}" OR "${MVR_EXE}" IS_NEWER_THAN "${MVR_LIST}"
   OR "${CMAKE_PARENT_LIST_FILE}" IS_NEWER_THAN "${MVR_LIST}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${MVR_LIST}")
  execute_process(
    COMMAND "${MVR_EXE}" --gtest_list_tests
    WORKING_DIRECTORY "${MVR_WORKDIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_error
    RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "${MVR_EXE} --gtest_list_tests failed (${listed}):\n"
      "${listing}\n${listing_error}")
  endif()

  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    # A suite line starts in the first column and ends with '.' (before any comment);
    # its cases follow, indented.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(NOT suite MATCHES "^DISABLED_")
        list(APPEND suites "${suite}")
        set(cases_${suite} 0)
      endif()
    elseif(line MATCHES "^  ([^ ]+)" AND DEFINED cases_${suite})
      if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
        math(EXPR cases_${suite} "${cases_${suite}} + 1")
      endif()
    endif()
  endforeach()

  # Skipped only when every case skipped and none failed: gtest's summary then ends with
  # the list of skipped cases.
  string(CONCAT all_skipped
    "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n"
    "(\\[  SKIPPED \\] [^\n]*\n)*$")

  set(script "set(${MVR_NAME}_TESTS \"\")\n")
  foreach(suite IN LISTS suites)
    if(cases_${suite} EQUAL 0)
      continue()
    endif()
    set(test "${MVR_NAME}:${suite}")
    # A suite's bound grows with its number of cases.
    math(EXPR timeout "${MVR_BASE_TIMEOUT} + ${MVR_CASE_TIMEOUT} * (${cases_${suite}} - 1)")
    string(APPEND script
      "add_test([==[${test}]==] [==[${MVR_EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES LABELS [==[${MVR_LABEL}]==]"
      " WORKING_DIRECTORY [==[${MVR_WORKDIR}]==] TIMEOUT ${timeout} COST ${MVR_COST}"
      " SKIP_REGULAR_EXPRESSION [==[${all_skipped}]==])\n"
      "list(APPEND ${MVR_NAME}_TESTS [==[${test}]==])\n")
  endforeach()
  file(WRITE "${MVR_LIST}" "${script}")
endif()

include("${MVR_LIST}")
