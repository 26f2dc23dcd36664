# Run by ctest (through a test program's include file): lists the program's
# tests and declares one ctest test per test suite, which runs the suite's
# tests in one process. A process per test case would start the program,
# with its sanitizer set-up and its leak check at exit, 2,000 times and
# more; per suite it is a third of that, while one suite's failure still
# names its failing tests in the output.
#
# Expects PLM_NAME (the test program's name), PLM_EXE, PLM_WORKDIR, PLM_CTEST_FILE, PLM_TIMEOUT (seconds per
# test case), PLM_PROPERTIES (further test properties, a list),
# PLM_LAUNCHER (a program that runs the test program, or empty),
# PLM_SUITE_COSTS (suite, cost, ...: suites whose COST differs from the
# program's) and PLM_ONE_ENTRY (one test for the whole program).
# A program shared by several directories (pellomar_test_program) also
# gets PLM_SOURCES, the calling directory's test sources, and
# PLM_PROGRAM_SOURCES, those of every directory in the program: each
# directory declares the tests whose source file it names, found in the
# program's JSON listing, and the first directory also declares a failing
# test for any test that no directory names, so that none goes unrun.
# The listing is kept until the program is rebuilt or the properties or the
# launcher change (its first line records them).
string(MD5 key "${PLM_TIMEOUT} ${PLM_PROPERTIES} ${PLM_LAUNCHER} ${PLM_SUITE_COSTS} ${PLM_ONE_ENTRY} ${PLM_SOURCES}")
set(key "# ${key}")
set(stale TRUE)
if(EXISTS "${PLM_CTEST_FILE}" AND "${PLM_CTEST_FILE}" IS_NEWER_THAN "${PLM_EXE}")
  file(STRINGS "${PLM_CTEST_FILE}" first LIMIT_COUNT 1)
  if(first STREQUAL key)
    set(stale FALSE)
  endif()
endif()
if(stale AND PLM_SOURCES)
  # suite, test and file of every test of the shared program, one line
  # each, made once per build of the program for all its directories.
  set(digest "${PLM_EXE}.tests")
  if(NOT EXISTS "${digest}" OR NOT "${digest}" IS_NEWER_THAN "${PLM_EXE}")
    execute_process(COMMAND "${PLM_EXE}" --gtest_list_tests "--gtest_output=json:${digest}.json"
      WORKING_DIRECTORY "${PLM_WORKDIR}" TIMEOUT 60
      OUTPUT_QUIET RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "listing the tests of ${PLM_EXE} failed (${rc}): ${err}")
    endif()
    # GoogleTest writes the listing with one field per line, a suite's
    # fields indented by six spaces and a test's by ten. Brackets would
    # keep a CMake list from splitting, and no name needs them.
    file(READ "${digest}.json" json)
    string(REPLACE ";" "\\;" json "${json}")
    string(REPLACE "[" "" json "${json}")
    string(REPLACE "]" "" json "${json}")
    string(REPLACE "\\/" "/" json "${json}")
    string(REPLACE "\n" ";" json "${json}")
    set(text "")
    set(suite "")
    set(test "")
    foreach(line IN LISTS json)
      if(line MATCHES "^      \"name\": \"(.*)\",?$")
        set(suite "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^          \"name\": \"(.*)\",?$")
        set(test "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^          \"file\": \"(.*)\",?$")
        string(APPEND text "${suite}\t${test}\t${CMAKE_MATCH_1}\n")
      endif()
    endforeach()
    file(WRITE "${digest}" "${text}")
    file(REMOVE "${digest}.json")
  endif()
  file(STRINGS "${digest}" entries)
  # For each suite with tests of this directory: its own tests' names, and
  # whether the suite also has tests of another directory.
  set(suites)
  set(counts)
  set(orphans)
  list(GET PLM_PROGRAM_SOURCES 0 first_source)
  list(FIND PLM_SOURCES "${first_source}" first)
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^([^\t]*)\t([^\t]*)\t(.*)$")
      continue()
    endif()
    set(suite "${CMAKE_MATCH_1}")
    set(test "${CMAKE_MATCH_2}")
    set(file "${CMAKE_MATCH_3}")
    string(MAKE_C_IDENTIFIER "${PLM_NAME}_${suite}" var)
    list(FIND PLM_SOURCES "${file}" own)
    if(own GREATER -1)
      list(FIND suites "${suite}" at)
      if(at EQUAL -1)
        list(APPEND suites "${suite}")
      endif()
      list(APPEND own_${var} "${suite}.${test}")
    else()
      set(shared_${var} TRUE)
      if(first GREATER -1)
        list(FIND PLM_PROGRAM_SOURCES "${file}" known)
        if(known EQUAL -1)
          list(APPEND orphans "${suite}.${test}")
        endif()
      endif()
    endif()
  endforeach()
  set(filters)
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${PLM_NAME}_${suite}" var)
    list(LENGTH own_${var} n)
    list(APPEND counts ${n})
    if(shared_${var})
      string(REPLACE ";" ":" filter "${own_${var}}")
    else()
      set(filter "${suite}.*")
    endif()
    list(APPEND filters "${filter}")
  endforeach()
elseif(stale)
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
  set(filters)
  foreach(suite IN LISTS suites)
    list(APPEND filters "${suite}.*")
  endforeach()
  set(orphans)
endif()
if(stale)
  set(content "")
  string(REPLACE ";" " " properties "${PLM_PROPERTIES}")
  set(launcher "")
  if(PLM_LAUNCHER)
    set(launcher "[==[${PLM_LAUNCHER}]==] ")
  endif()
  list(LENGTH suites total)
  if(PLM_ONE_ENTRY AND total GREATER 0)
    # The whole program as one test, named after it.
    set(cases 0)
    foreach(count IN LISTS counts)
      math(EXPR cases "${cases} + ${count}")
    endforeach()
    math(EXPR timeout "${PLM_TIMEOUT} * ${cases}")
    set(filter "")
    if(PLM_SOURCES)
      string(REPLACE ";" ":" filter "${filters}")
      set(filter " [==[--gtest_filter=${filter}]==]")
    endif()
    string(APPEND content
      "add_test([=[${PLM_NAME}]=] ${launcher}[==[${PLM_EXE}]==]${filter})\n"
      "set_tests_properties([=[${PLM_NAME}]=] PROPERTIES WORKING_DIRECTORY [==[${PLM_WORKDIR}]==] "
      "TIMEOUT ${timeout} ${properties})\n")
  elseif(total GREATER 0)
    math(EXPR last "${total} - 1")
    foreach(i RANGE ${last})
      list(GET suites ${i} suite)
      list(GET counts ${i} count)
      list(GET filters ${i} filter)
      math(EXPR timeout "${PLM_TIMEOUT} * ${count}")
      string(APPEND content
        "add_test([=[${suite}]=] ${launcher}[==[${PLM_EXE}]==] [==[--gtest_filter=${filter}]==])\n"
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
  if(orphans)
    get_filename_component(program "${PLM_EXE}" NAME)
    string(REPLACE ";" " " orphans "${orphans}")
    string(APPEND content
      "add_test([=[${program}_unassigned]=] [==[${PLM_CMAKE}]==] -E echo [==[tests whose source no directory names: ${orphans}]==])\n"
      "set_tests_properties([=[${program}_unassigned]=] PROPERTIES FAIL_REGULAR_EXPRESSION [=[tests whose source]=])\n")
  endif()
  file(WRITE "${PLM_CTEST_FILE}" "${key}\n${content}")
endif()
include("${PLM_CTEST_FILE}")
