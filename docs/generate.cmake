# Writes the reference afresh: pages left from an earlier Doxyfile would
# otherwise stay in html/ beside the new ones.
file(REMOVE_RECURSE ${HTML_DIR})
execute_process(COMMAND ${DOXYGEN} ${DOXYFILE} RESULT_VARIABLE res)
if(NOT res EQUAL 0)
  message(FATAL_ERROR "doxygen failed (${res})")
endif()
