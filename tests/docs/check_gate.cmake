# Runs the API reference's Doxygen configuration over a probe header and
# requires it to fail on the undocumented public name alone, so that the
# reference build keeps rejecting undocumented names and keeps torqa::detail
# out.
# Usage: cmake -DDOXYGEN=... -DDOXYFILE=... -DPROBE_DIR=... -DWORK_DIR=... -P check_gate.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/Doxyfile "@INCLUDE = ${DOXYFILE}\nINPUT = ${PROBE_DIR}\nOUTPUT_DIRECTORY = ${WORK_DIR}\n")
execute_process(COMMAND ${DOXYGEN} ${WORK_DIR}/Doxyfile
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "Doxygen accepted an undocumented public name:\n${out}")
endif()
if(NOT out MATCHES "undocumented_probe[^\n]*not documented")
  message(FATAL_ERROR "Doxygen failed, but not on the undocumented name:\n${out}")
endif()
if(out MATCHES "Member documented_probe|implementation_probe")
  message(FATAL_ERROR "Doxygen reported a documented or an implementation name:\n${out}")
endif()
