# torqa_readme_part(<readme text> <part> <out>): the README's text between
# "<!-- <part> begins -->" and "<!-- <part> ends -->", for the reference's
# pages made from it and the tests that check it.
function(torqa_readme_part readme part out)
  string(FIND "${readme}" "<!-- ${part} begins -->" part_begin)
  string(FIND "${readme}" "<!-- ${part} ends -->" part_end)
  if(part_begin EQUAL -1 OR part_end LESS part_begin)
    message(FATAL_ERROR "README.md lacks the markers around \"${part}\"")
  endif()
  math(EXPR part_length "${part_end} - ${part_begin}")
  string(SUBSTRING "${readme}" ${part_begin} ${part_length} text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
