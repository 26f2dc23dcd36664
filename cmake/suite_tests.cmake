# Run by ctest (through a test program's include file): lists the program's
# tests and declares one ctest test per test suite, which runs the suite's
# tests in one process. A process per test case would start the program,
# with its sanitizer set-up and its leak check at exit, 2,000 times and
# more; per suite it is a third of that, while one suite's failure still
# names its failing tests in the output.
#
# Expects PLM_EXE, PLM_WORKDIR, PLM_CTEST_FILE, PLM_TIMEOUT (seconds per
# test case), PLM_PROPERTIES (further test properties, a list),
# PLM_LAUNCHER (a program that runs the test program, or empty),
# PLM_SUITE_COSTS (suite, cost, ...: suites whose COST differs from the
# program's) and PLM_ONE_ENTRY (one test for the whole program).
# The listing is kept until the program is rebuilt or the properties or the
# launcher change (its first line records them).
string(MD5 key "${PLM_TIMEOUT} ${PLM_PROPERTIES} ${PLM_LAUNCHER} ${PLM_SUITE_COSTS} ${PLM_ONE_ENTRY}")
set(key "# ${key}")
set(stale TRUE)
if(EXISTS "${PLM_CTEST_FILE}" AND "${PLM_CTEST_FILE}" IS_NEWER_THAN "${PLM_EXE}")
  file(STRINGS "${PLM_CTEST_FILE}" first LIMIT_COUNT 1)
  if(first STREQUAL key)
    set(stale FALSE)
  endif()
endif()
if(stale)
  execute_process(COMMAND "${PLM_EXE}" --gtest_list_tests
    WORKING_DIRECTORY "${PLM_WORKDIR}" TIMEOUT 60
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${PLM_EXE} failed (${rc}): ${err}${listing}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  set(counts)
  set(current "")
  set(n 0)
  set(content "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      if(NOT current STREQUAL "")
        list(APPEND suites "${current}")
        list(APPEND counts ${n})
      endif()
      set(current "${CMAKE_MATCH_1}")
      set(n 0)
    elseif(line MATCHES "^  [^ ]")
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  if(NOT current STREQUAL "")
    list(APPEND suites "${current}")
    list(APPEND counts ${n})
  endif()
  string(REPLACE ";" " " properties "${PLM_PROPERTIES}")
  set(launcher "")
  if(PLM_LAUNCHER)
    set(launcher "[==[${PLM_LAUNCHER}]==] ")
  endif()
  list(LENGTH suites total)
  if(PLM_ONE_ENTRY AND total GREATER 0)
    # The whole program as one test, named after it.
    get_filename_component(program "${PLM_EXE}" NAME)
    set(cases 0)
    foreach(count IN LISTS counts)
      math(EXPR cases "${cases} + ${count}")
    endforeach()
    math(EXPR timeout "${PLM_TIMEOUT} * ${cases}")
    string(APPEND content
      "add_test([=[${program}]=] ${launcher}[==[${PLM_EXE}]==])\n"
      "set_tests_properties([=[${program}]=] PROPERTIES WORKING_DIRECTORY [==[${PLM_WORKDIR}]==] "
      "TIMEOUT ${timeout} ${properties})\n")
  elseif(total GREATER 0)
    math(EXPR last "${total} - 1")
    foreach(i RANGE ${last})
      list(GET suites ${i} suite)
      list(GET counts ${i} count)
      math(EXPR timeout "${PLM_TIMEOUT} * ${count}")
      string(APPEND content
        "add_test([=[${suite}]=] ${launcher}[==[${PLM_EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([=[${suite}]=] PROPERTIES WORKING_DIRECTORY [==[${PLM_WORKDIR}]==] "
        "TIMEOUT ${timeout} ${properties})\n")
      list(FIND PLM_SUITE_COSTS "${suite}" at)
      if(at GREATER -1)
        math(EXPR at "${at} + 1")
        list(GET PLM_SUITE_COSTS ${at} cost)
        string(APPEND content "set_tests_properties([=[${suite}]=] PROPERTIES COST ${cost})\n")
      endif()
    endforeach()
  endif()
  file(WRITE "${PLM_CTEST_FILE}" "${key}\n${content}")
endif()
include("${PLM_CTEST_FILE}")
