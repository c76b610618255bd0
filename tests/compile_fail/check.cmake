# A compile-must-fail check: SOURCE marks its offending line with the line
# "#ifdef TORQA_OFFENDING" before it. Compiled with TORQA_OFFENDING defined it
# must fail, with an error reported at that line and the text of each of its
# lines "// refused with: TEXT" in the compiler's output, so that the user
# reads what to do; compiled without (the corrected line instead) it must succeed,
# so the check cannot pass for some other reason. A line
# "// standard: c++20" compiles it as C++20 instead of C++17.
# Usage: cmake -DCXX=... -DSOURCE=... -DINCLUDE=... -DWORK_DIR=... -P check.cmake
file(STRINGS ${SOURCE} lines)
set(number 0)
set(offending_line 0)
set(refusals "")
set(standard c++17)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line MATCHES "^#ifdef TORQA_OFFENDING")
    math(EXPR offending_line "${number} + 1")
  elseif(line MATCHES "^// refused with: (.+)$")
    list(APPEND refusals "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^// standard: (.+)$")
    set(standard "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(offending_line EQUAL 0)
  message(FATAL_ERROR "${SOURCE} marks no offending line")
endif()
if(refusals STREQUAL "")
  message(FATAL_ERROR "${SOURCE} states no refusal text")
endif()

get_filename_component(name ${SOURCE} NAME_WE)
file(MAKE_DIRECTORY ${WORK_DIR})
set(flags -std=${standard} -Wall -Wextra -Werror -I${INCLUDE} -c ${SOURCE})

execute_process(COMMAND ${CXX} ${flags} -o ${WORK_DIR}/${name}-corrected.o
  RESULT_VARIABLE corrected_rc OUTPUT_VARIABLE corrected_out ERROR_VARIABLE corrected_out)
if(NOT corrected_rc EQUAL 0)
  message(FATAL_ERROR "the corrected ${name} does not compile:\n${corrected_out}")
endif()

execute_process(COMMAND ${CXX} ${flags} -DTORQA_OFFENDING -o ${WORK_DIR}/${name}-offending.o
  RESULT_VARIABLE offending_rc OUTPUT_VARIABLE offending_out ERROR_VARIABLE offending_out)
if(offending_rc EQUAL 0)
  message(FATAL_ERROR "${name} compiled with its offending line ${offending_line}")
endif()
get_filename_component(file_name ${SOURCE} NAME)
string(REGEX MATCH "${file_name}:${offending_line}:[0-9]+: (error|  required from here)" at_line "${offending_out}")
if(NOT at_line)
  message(FATAL_ERROR "${name} failed, but not at its offending line ${offending_line}:\n${offending_out}")
endif()
foreach(refusal IN LISTS refusals)
  string(FIND "${offending_out}" "${refusal}" refusal_at)
  if(refusal_at EQUAL -1)
    message(FATAL_ERROR "${name} was refused without the text \"${refusal}\":\n${offending_out}")
  endif()
endforeach()
message(STATUS "${name}: refused at line ${offending_line}, compiles when corrected")
