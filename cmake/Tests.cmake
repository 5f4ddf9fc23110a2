# The tests' build: GoogleTest, and every function that defines a test.
# Included by the top CMakeLists.txt when TAVRO_TESTS is on.
#   tavro_add_gtest            a test program and its CTest entry
#   tavro_add_gtest_run        another CTest entry of a test program
#   tavro_add_i686_test        an entry of the 32-bit stage
#   tavro_add_language_tests   a language test, one entry per OEM code page
#   tavro_test_paths           the paths of the programs a test starts

# GoogleTest built from Debian's sources with the same cross compiler.
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
target_compile_options(gtest PRIVATE -w)

# The shipped i686 programs: checked as files, and driven in the 32-bit stage.
# The released ones are taken as scripts/release leaves them in dist/
# (stripped and signed); the stand-ins around them from the i686 build.
set(TAVRO_I686_BUILD_DIR "${CMAKE_SOURCE_DIR}/build/i686" CACHE PATH "Build folder of the shipped i686 programs")
set(TAVRO_DIST_DIR "${CMAKE_SOURCE_DIR}/dist" CACHE PATH "Folder of the released programs (scripts/release)")
set(TAVRO_RELEASED_PROGRAMS TavroUpdate TavroRegister)
# The vendor's tools for Linux (scripts/build), which the tests that make
# delta packages on the Linux side find on PATH, as make-package does.
set(TAVRO_LINUX_TOOLS_DIR "${CMAKE_SOURCE_DIR}/build/tools" CACHE PATH "Build folder of the vendor's tools for Linux")

# tavro_add_gtest(NAME name SOURCES ... [LIBS ...] [FILTER f] [WORKDIR d] [TIMEOUT s]
#                 [FIXTURES ...] [LABELS ...])
# A gtest program, and the CTest entry of the same name that runs it (see
# tavro_add_gtest_run). Its main function is tests/support/TestMain.cpp: a
# filter pattern that names no test, a skipped test or a disabled one fails
# the run.
function(tavro_add_gtest)
  set(values FILTER WORKDIR TIMEOUT)
  set(lists FIXTURES LABELS)
  cmake_parse_arguments(T "" "NAME;${values}" "SOURCES;LIBS;${lists}" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${TAVRO_WARNINGS})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tavro_test_main)
  set(run NAME ${T_NAME} TARGET ${T_NAME})
  foreach(keyword IN LISTS values lists)
    if(DEFINED T_${keyword})
      list(APPEND run ${keyword} ${T_${keyword}})
    endif()
  endforeach()
  tavro_add_gtest_run(${run})
endfunction()

# tavro_add_gtest_run(NAME n TARGET gtest-target [I686] [FILTER f] [WORKDIR d] [TIMEOUT s]
#                     [FIXTURES ...] [LABELS ...] [ENVIRONMENT ...])
# A CTest entry that runs a gtest program through Wine in WORKDIR (default:
# this folder of the build). I686: in the 32-bit stage, where the program
# drives the shipped i686 programs and stand-ins of the same bitness; they
# start only inside the namespace that scripts/test makes, elsewhere the entry
# fails. FILTER names whole suites (Suite.*) and full test names, joined by
# ':', and after a '-' those left out, or is '*', every test of the program;
# CMake refuses any other pattern. The program fails when a pattern names no
# test, so a renamed test cannot drop out of an entry unseen, and a test
# renamed inside a suite named whole still runs.
function(tavro_add_gtest_run)
  cmake_parse_arguments(T "I686" "NAME;TARGET;FILTER;WORKDIR;TIMEOUT" "FIXTURES;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_WORKDIR)
    set(T_WORKDIR "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  file(MAKE_DIRECTORY "${T_WORKDIR}")
  set(arguments --gtest_brief=1)
  if(T_FILTER)
    string(REGEX REPLACE "[:-]" ";" patterns "${T_FILTER}")
    foreach(pattern IN LISTS patterns)
      if(NOT pattern STREQUAL "" AND NOT pattern MATCHES "^([*]|[A-Za-z0-9_/]+[.]([A-Za-z0-9_/]+|[*]))$")
        message(FATAL_ERROR "${T_NAME}: \"${pattern}\" is neither a whole suite (Suite.*), a full test name nor *")
      endif()
    endforeach()
    list(APPEND arguments "--gtest_filter=${T_FILTER}")
  endif()
  if(T_I686)
    set(command bash "${CMAKE_SOURCE_DIR}/scripts/lib/run-i686-test.sh" "$<TARGET_FILE:${T_TARGET}>")
    list(APPEND T_LABELS i686)
    set(timeout 900)
  else()
    set(command ${T_TARGET})
    set(timeout 300)
  endif()
  if(T_TIMEOUT)
    set(timeout ${T_TIMEOUT})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${command} ${arguments} WORKING_DIRECTORY "${T_WORKDIR}")
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${timeout})
  if(T_FIXTURES)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_ENVIRONMENT)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# tavro_add_i686_test(NAME n TARGET gtest-target FILTER f [WORKDIR d] [FIXTURES f] [ENVIRONMENT e...])
# An entry of the 32-bit stage: tavro_add_gtest_run with I686.
function(tavro_add_i686_test)
  tavro_add_gtest_run(I686 ${ARGN})
endfunction()

# tavro_add_language_tests(PREFIX name TARGET gtest-target TEST Suite.Name [I686])
# A language test, one entry per OEM code page, each named PREFIX_<language>:
# Wine takes the code page from LANG/LC_ALL of the Linux side only (an
# environment block handed to a Windows child does not change it). The test
# finds the code page it must see in TAVRO_TEST_OEMCP.
function(tavro_add_language_tests)
  cmake_parse_arguments(L "I686" "PREFIX;TARGET;TEST" "" ${ARGN})
  if(L_I686)
    set(stage I686)
  else()
    set(stage TIMEOUT 60)
  endif()
  foreach(language IN ITEMS "english;en_US.UTF-8;437" "chinese;zh_CN.UTF-8;936")
    list(GET language 0 name)
    list(GET language 1 locale)
    list(GET language 2 codepage)
    tavro_add_gtest_run(NAME ${L_PREFIX}_${name} TARGET ${L_TARGET} FILTER ${L_TEST} ${stage}
      ENVIRONMENT "LANG=${locale}" "LC_ALL=${locale}" "TAVRO_TEST_OEMCP=${codepage}")
  endforeach()
endfunction()

# tavro_test_paths(<test target> <program target>...)
# Gives the test the paths of the programs it starts, as wide string macros
# TAVRO_PROGRAM_<NAME IN UPPER CASE>, e.g. TAVRO_PROGRAM_TAVROUPDATE, holding
# L"Z:/.../TavroUpdate.exe" (WithBackslashes() gives it with backslashes),
# and TAVRO_PROGRAM_I686_<NAME>, the same program in the i686 build, or in
# dist/ for a released program (TAVRO_RELEASED_PROGRAMS); the macro
# TAVRO_PROGRAM(NAME) of ProgramPaths.h picks one of the two,
# and makes the test depend on them. Also TAVRO_TEST_SOURCE_DIR and
# TAVRO_TEST_BINARY_DIR: the test's own source and binary folders in the same form.
function(tavro_test_paths test_target)
  foreach(program IN LISTS ARGN)
    string(TOUPPER "${program}" name)
    string(MAKE_C_IDENTIFIER "${name}" name)
    target_compile_definitions(${test_target} PRIVATE "TAVRO_PROGRAM_${name}=L\"Z:$<TARGET_FILE:${program}>\"")
    if(program IN_LIST TAVRO_RELEASED_PROGRAMS)
      # As released: stripped and signed by scripts/release.
      set(i686 "${TAVRO_DIST_DIR}/$<TARGET_FILE_NAME:${program}>")
    else()
      # The same program in the shipped i686 build, at the same place in its tree.
      set(i686 "${TAVRO_I686_BUILD_DIR}/$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,${CMAKE_BINARY_DIR}>")
    endif()
    target_compile_definitions(${test_target} PRIVATE "TAVRO_PROGRAM_I686_${name}=L\"Z:${i686}\"")
    add_dependencies(${test_target} ${program})
  endforeach()
  target_compile_definitions(${test_target} PRIVATE
    "TAVRO_TEST_SOURCE_DIR=L\"Z:${CMAKE_CURRENT_SOURCE_DIR}\""
    "TAVRO_TEST_BINARY_DIR=L\"Z:${CMAKE_CURRENT_BINARY_DIR}\"")
endfunction()
