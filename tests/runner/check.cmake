# The runner's own test: runs the planted bad ends under ctest, each through
# the runner the suite uses (EMULATOR), and requires ctest to count each bad
# end as failed and each control as passed. A plant's output must show the
# end that was planted ("planting: ...", and Wine's report of a crash),
# so that one which failed for another reason, a missing DLL say, does not
# count. Each bad end is run until it passes, twice at most, since a crash's
# status under Wine is a matter of chance. GTEST_PLANT and PLAIN_PLANT are
# the planted programs, CTEST the ctest to run, WORK_DIR a folder of its own.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# name ~ expected verdict ~ what its output must hold ~ program ~ argument
set(crash_report "wine: Unhandled page fault")
set(overflow_report "planting: stack overflow.*(wine: Unhandled stack overflow|virtual_setup_exception stack overflow)")
set(cases
  "gtest_passes~passed~planting: nothing~${GTEST_PLANT}~--gtest_filter=planted.passes"
  "gtest_failed_check_then_crash~failed~Expected equality.*${crash_report}~${GTEST_PLANT}~--gtest_filter=planted.failed_check_then_crash"
  "gtest_crash_in_main_thread~failed~${crash_report}~${GTEST_PLANT}~--gtest_filter=planted.crash_in_main_thread"
  "gtest_crash_in_torqa_thread~failed~${crash_report}~${GTEST_PLANT}~--gtest_filter=planted.crash_in_torqa_thread"
  "gtest_crash_in_std_thread~failed~${crash_report}~${GTEST_PLANT}~--gtest_filter=planted.crash_in_std_thread"
  "gtest_abort_after_failed_check~failed~Expected equality.*planting: abort~${GTEST_PLANT}~--gtest_filter=planted.abort_after_failed_check"
  "gtest_exception_escapes_std_thread~failed~planting: escaped exception.*terminate called~${GTEST_PLANT}~--gtest_filter=planted.exception_escapes_std_thread"
  "gtest_stack_overflow~failed~${overflow_report}~${GTEST_PLANT}~--gtest_filter=planted.stack_overflow"
  "plain_passes~passed~planting: nothing~${PLAIN_PLANT}~passes"
  "plain_crash_in_main_thread~failed~${crash_report}~${PLAIN_PLANT}~crash_in_main_thread"
  "plain_crash_in_thread~failed~${crash_report}~${PLAIN_PLANT}~crash_in_thread"
  "plain_stack_overflow~failed~${overflow_report}~${PLAIN_PLANT}~stack_overflow")

set(testfile "")
foreach(case IN LISTS cases)
  string(REPLACE "~" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 3 program)
  list(GET fields 4 argument)
  string(APPEND testfile "add_test(${name} \"${EMULATOR}\" \"${program}\" \"${argument}\")\n"
    "set_tests_properties(${name} PROPERTIES TIMEOUT 120)\n")
endforeach()
file(WRITE ${WORK_DIR}/CTestTestfile.cmake "${testfile}")

execute_process(COMMAND ${CTEST} --test-dir ${WORK_DIR} -j 4 --repeat until-pass:2
  --output-junit ${WORK_DIR}/results.xml
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE res)
if(NOT EXISTS ${WORK_DIR}/results.xml)
  message(FATAL_ERROR "ctest wrote no results (${res}):\n${out}\n${err}")
endif()
file(READ ${WORK_DIR}/results.xml results)

set(wrong "")
foreach(case IN LISTS cases)
  string(REPLACE "~" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 expected)
  list(GET fields 2 shows)
  if(NOT results MATCHES "<testcase name=\"${name}\"[^>]*status=\"([a-z]+)\"[^>]*>(.*)")
    string(APPEND wrong "${name}: not run\n")
    continue()
  endif()
  set(status ${CMAKE_MATCH_1})
  string(REGEX REPLACE "</testcase>.*" "" output "${CMAKE_MATCH_2}")
  if(status STREQUAL "run")
    set(verdict passed)
  else()
    set(verdict failed)
  endif()
  if(NOT verdict STREQUAL expected)
    string(APPEND wrong "${name}: ${verdict} where it must read as ${expected}\n")
  endif()
  if(NOT output MATCHES "${shows}")
    string(APPEND wrong "${name}: its output lacks \"${shows}\":\n${output}\n")
  endif()
endforeach()
if(wrong)
  message(FATAL_ERROR "ctest's count of the planted ends:\n${wrong}\nctest said:\n${out}")
endif()
message(STATUS "every planted bad end counted as failed, the controls as passed")
