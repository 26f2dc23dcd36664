# Helpers shared by every directory's CMakeLists.txt.
#
#   pellomar_library(SOURCES a.cpp b.cpp DEPS plm_platform_base fmt::fmt)
#     one static library per directory, named by pellomar_dir_target.
#   pellomar_test(SOURCES a_test.cpp DEPS ... [LABELS db] [TIMEOUT s] [RUN_SERIAL])
#     one GoogleTest program per directory (<library>_test), linked with gmock
#     and gtest_main; each TEST becomes its own CTest entry.
#   pellomar_dir_target(<var>) gives the library name of the current directory:
#     plm_ + the directory path with "/" and "-" as "_", after two rewrites:
#     - the console's and the shared libraries drop internal/:
#       internal/platform/base -> plm_platform_base, internal/storage ->
#       plm_storage, internal/wire -> plm_wire;
#     - the agent's libraries are named for the agent: its concerns below
#       cmd/agent/ drop cmd/ (cmd/agent/link -> plm_agent_link), and its
#       storage backends in the root storage/ gain agent/ (storage ->
#       plm_agent_storage), so they never meet the console's internal/storage.
#     Every other directory keeps its whole path (test/support ->
#     plm_test_support). A library's namespace is pellomar:: + the same
#     rewritten path: plm_agent_link is pellomar::agent::link,
#     plm_agent_storage pellomar::agent::storage. Two folders that come out
#     with one name stop the configuration (add_library refuses the second).

set(PELLOMAR_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

function(pellomar_dir_target out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^internal/")
    string(REGEX REPLACE "^internal/" "" rel "${rel}")
  elseif(rel MATCHES "^cmd/agent/")
    string(REGEX REPLACE "^cmd/" "" rel "${rel}")
  elseif(rel MATCHES "^storage(/|$)")
    set(rel "agent/${rel}")
  endif()
  string(REPLACE "/" "_" rel "${rel}")
  string(REPLACE "-" "_" rel "${rel}")
  set(${out} "plm_${rel}" PARENT_SCOPE)
endfunction()

function(pellomar_common_options target)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  if(PELLOMAR_SANITIZE)
    target_compile_options(${target} PRIVATE ${PELLOMAR_SANITIZE_FLAGS})
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

function(pellomar_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(L_NAME)
    set(name ${L_NAME})
  else()
    pellomar_dir_target(name)
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  pellomar_common_options(${name})
  target_link_libraries(${name} PUBLIC ${L_DEPS} Threads::Threads)
  if(PELLOMAR_UNITY_LIBRARIES)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

function(pellomar_program NAME)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${NAME} ${P_SOURCES})
  pellomar_common_options(${NAME})
  target_link_libraries(${NAME} PRIVATE ${P_DEPS} Threads::Threads)
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  # A benchmark program is measured from a release tree (bench/*/run builds
  # it there by name). A sanitized tree only compiles its sources, so that
  # it keeps building, and leaves out the link: each one is a static copy of
  # the libraries it measures, over a hundred megabytes apiece.
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(PELLOMAR_SANITIZE AND rel MATCHES "^bench(/|$)")
    set_target_properties(${NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    add_library(${NAME}_compiled OBJECT ${P_SOURCES})
    pellomar_common_options(${NAME}_compiled)
    target_link_libraries(${NAME}_compiled PRIVATE ${P_DEPS} Threads::Threads)
  endif()
endfunction()

# A libFuzzer target (bin/NAME), defined only when the compiler can build
# one (clang with its fuzzer run time); elsewhere it is simply absent, and
# the unit tests keep their property tests. scripts/test runs every target
# named plm_*_fuzz for a bounded time.
function(pellomar_fuzz NAME)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  # Checked once per build tree (the result is cached); the flags set here
  # stay inside this function.
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_cxx_source_compiles([[
    #include <cstddef>
    #include <cstdint>
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
  ]] PELLOMAR_HAVE_LIBFUZZER)
  if(NOT PELLOMAR_HAVE_LIBFUZZER)
    return()
  endif()
  pellomar_program(${NAME} SOURCES ${F_SOURCES} DEPS ${F_DEPS})
  target_compile_options(${NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
endfunction()

# The test programs of the console's and of the agent's directories are
# each linked once, as one program: every directory's program would
# otherwise hold its own static copy of nearly all of the console or the
# agent, thirty copies of well over a hundred megabytes, linked one by one.
# Each directory still declares its own ctest tests, with its own
# properties, over the tests whose sources it names (cmake/suite_tests.cmake).
# One program holds one suite of a name: a suite of two directories must
# use one fixture class (GoogleTest refuses to run it otherwise), which is
# why internal/authifadapter, whose suite Branding is another than the
# shell's, keeps a program of its own.
option(PELLOMAR_SHARED_TEST_PROGRAMS "Link the console's and the agent's tests as one program each" ON)

function(pellomar_test_program out)
  set(program "")
  if(PELLOMAR_SHARED_TEST_PROGRAMS)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(rel MATCHES "^internal/api(/|$)" OR rel STREQUAL "cmd/server")
      set(program plm_console_tests)
    elseif(rel MATCHES "^cmd/agent/")
      set(program plm_agent_tests)
    endif()
  endif()
  set(${out} "${program}" PARENT_SCOPE)
endfunction()

function(pellomar_test)
  if(NOT PELLOMAR_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "RUN_SERIAL;CUSTOMER_SERVERS;CUSTOMER_SERVERS_ALONE;ONE_ENTRY" "NAME;TIMEOUT;RESOURCE_LOCK;COST"
    "SOURCES;DEPS;LABELS;SUITE_COSTS" ${ARGN})
  if(T_NAME)
    set(name ${T_NAME})
  else()
    pellomar_dir_target(lib)
    set(name ${lib}_test)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  pellomar_test_program(program)
  if(program)
    # The directory's tests are compiled once, into an object library that
    # both the shared program and the directory's own program link: the
    # shared one is what the tree builds and ctest runs, the directory's own
    # is there to be built by name while working on one directory.
    add_library(${name}_objects OBJECT ${T_SOURCES})
    pellomar_common_options(${name}_objects)
    target_link_libraries(${name}_objects PRIVATE ${T_DEPS} GTest::gmock GTest::gtest Threads::Threads)
    # Definitions a directory gives its test program after this call belong
    # to the sources, which are compiled here.
    target_compile_definitions(${name}_objects PRIVATE $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
    set_target_properties(${name}_objects PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    add_executable(${name} $<TARGET_OBJECTS:${name}_objects>)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    if(NOT TARGET ${program})
      add_executable(${program} $<TARGET_OBJECTS:${name}_objects>)
      pellomar_common_options(${program})
      target_link_libraries(${program} PRIVATE GTest::gmock GTest::gtest_main Threads::Threads)
      set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    else()
      target_sources(${program} PRIVATE $<TARGET_OBJECTS:${name}_objects>)
    endif()
    target_link_libraries(${program} PRIVATE ${T_DEPS})
    set(sources)
    foreach(source IN LISTS T_SOURCES)
      get_filename_component(source "${source}" ABSOLUTE)
      list(APPEND sources "${source}")
    endforeach()
    set_property(TARGET ${program} APPEND PROPERTY PELLOMAR_PROGRAM_SOURCES ${sources})
  endif()
  if(NOT program)
    add_executable(${name} ${T_SOURCES})
  endif()
  pellomar_common_options(${name})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  list(GET T_LABELS 0 labels)
  set(serial FALSE)
  if(T_RUN_SERIAL)
    set(serial TRUE)
  endif()
  # RESOURCE_LOCK keeps the tests that hold one resource apart while the
  # rest run beside them. CUSTOMER_SERVERS marks tests whose agents see
  # every database on the customer servers: each suite gets a set of
  # servers of its own from ctest's resource file (scripts/test-services),
  # through test/support/customer-slot, so such suites run side by side.
  # CUSTOMER_SERVERS_ALONE holds every set, for tests that no agent may run
  # beside (their clients look like a dead agent's leftovers to any agent
  # that starts); PELLOMAR_TEST_CUSTOMER_SLOTS must be the number of sets
  # started. COST starts long tests first, also in a build that has no
  # timings yet; SUITE_COSTS (suite, cost, ...) gives single suites of the
  # program a cost of their own, so that the longest start first.
  # ONE_ENTRY runs the whole program as one ctest test, for programs of many
  # short suites that must run alone: one start instead of one per suite.
  set(extra)
  set(launcher)
  if(T_RESOURCE_LOCK)
    list(APPEND extra RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_CUSTOMER_SERVERS)
    list(APPEND extra RESOURCE_GROUPS customers:1)
    set(launcher ${CMAKE_SOURCE_DIR}/test/support/customer-slot)
  elseif(T_CUSTOMER_SERVERS_ALONE)
    list(APPEND extra RESOURCE_GROUPS "${PELLOMAR_TEST_CUSTOMER_SLOTS},customers:1")
    set(launcher ${CMAKE_SOURCE_DIR}/test/support/customer-slot)
  endif()
  if(T_COST)
    list(APPEND extra COST ${T_COST})
  endif()
  # One ctest test per test suite, found when ctest runs (the program must
  # exist by then): see cmake/suite_tests.cmake.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  set(runs ${name})
  set(own_sources)
  if(program)
    set(runs ${program})
    set(own_sources ${sources})
  endif()
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(EXISTS [==[$<TARGET_FILE:${runs}>]==])
  set(PLM_NAME [==[${name}]==])
  set(PLM_EXE [==[$<TARGET_FILE:${runs}>]==])
  set(PLM_CMAKE [==[${CMAKE_COMMAND}]==])
  set(PLM_SOURCES [==[${own_sources}]==])
  set(PLM_PROGRAM_SOURCES [==[$<$<BOOL:${program}>:$<TARGET_PROPERTY:${runs},PELLOMAR_PROGRAM_SOURCES>>]==])
  set(PLM_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
  set(PLM_CTEST_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake]==])
  set(PLM_TIMEOUT ${T_TIMEOUT})
  set(PLM_LAUNCHER [==[${launcher}]==])
  set(PLM_SUITE_COSTS [==[${T_SUITE_COSTS}]==])
  set(PLM_ONE_ENTRY ${T_ONE_ENTRY})
  set(PLM_PROPERTIES [==[LABELS;${labels};RUN_SERIAL;${serial};${extra}]==])
  include([==[${CMAKE_SOURCE_DIR}/cmake/suite_tests.cmake]==])
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# pellomar_embed(NAME static ROOT ${CMAKE_CURRENT_SOURCE_DIR}/static [PATTERNS *.js *.css])
#   compiles every file below ROOT into a library plm_embed_<NAME> with the
#   header "embedded/<NAME>.hpp" declaring
#   `const pellomar::platform::embed::FS& pellomar::embedded::<NAME>()`.
#   Files are pulled in with the assembler's .incbin, so large trees cost no
#   compile time; the generated source carries each file's SHA-256 so that a
#   compiler cache never serves an object with stale contents.
function(pellomar_embed)
  cmake_parse_arguments(E "" "NAME;ROOT" "PATTERNS" ${ARGN})
  if(NOT E_PATTERNS)
    set(E_PATTERNS "*")
  endif()
  set(globs)
  foreach(p ${E_PATTERNS})
    list(APPEND globs "${E_ROOT}/${p}")
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${globs})
  list(SORT files)
  set(gen_dir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(out_cpp ${gen_dir}/${E_NAME}.cpp)
  set(out_hpp ${gen_dir}/${E_NAME}.hpp)
  set(list_file ${gen_dir}/${E_NAME}.files)
  string(REPLACE ";" "\n" files_text "${files}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${files_text}\n")
  file(CONFIGURE OUTPUT ${out_hpp} CONTENT
"// Generated: the files embedded as \"${E_NAME}\".
#pragma once
#include \"internal/platform/embed/embed.hpp\"
namespace pellomar::embedded {
const pellomar::platform::embed::FS& ${E_NAME}();
}
")
  add_custom_command(OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DNAME=${E_NAME} -DROOT=${E_ROOT} -DLIST=${list_file} -DOUT=${out_cpp}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${files} ${list_file} ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    COMMENT "Embedding ${E_NAME}")
  add_library(plm_embed_${E_NAME} STATIC ${out_cpp})
  pellomar_common_options(plm_embed_${E_NAME})
  target_link_libraries(plm_embed_${E_NAME} PUBLIC plm_platform_embed)
endfunction()
