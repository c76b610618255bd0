# Loads the built API reference in headless Chromium and checks what a reader
# finds once the pages' scripts have run: the main page with the quick start
# and the families under the reference's menu, a class list and a namespace
# page where every entry has its one-line description, and a member's
# contract on its class page. No page but the headers' sources may name the
# implementation namespace.
# Usage: cmake -DCHROMIUM=... -DHTML_DIR=... -DWORK_DIR=... -P check_pages.cmake
cmake_minimum_required(VERSION 3.25)

set(failures)
function(fail message)
  set(failures "${failures}\n  ${message}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# The page's DOM after its scripts ran, in `dom`, and its text, tags removed,
# in `text`.
function(render page)
  if(NOT EXISTS ${HTML_DIR}/${page})
    message(FATAL_ERROR "the reference has no ${page}: build it first")
  endif()
  # Root has no sandbox to drop into; these are the reference's own pages.
  execute_process(
    COMMAND ${CHROMIUM} --headless --no-sandbox --disable-gpu --no-first-run
      --user-data-dir=${WORK_DIR}/profile --virtual-time-budget=5000
      --dump-dom file://${HTML_DIR}/${page}
    RESULT_VARIABLE rc OUTPUT_VARIABLE dom ERROR_VARIABLE errors TIMEOUT 60)
  if(NOT rc EQUAL 0 OR NOT dom MATCHES "</html>")
    message(FATAL_ERROR "Chromium did not render ${page} (${rc}):\n${errors}")
  endif()
  string(REGEX REPLACE "<[^>]*>" "" stripped "${dom}")
  # Entities hold semicolons, which would split the texts looked for.
  string(REPLACE "&lt;" "<" stripped "${stripped}")
  string(REPLACE "&gt;" ">" stripped "${stripped}")
  string(REPLACE "&amp;" "&" stripped "${stripped}")
  string(REPLACE "&#160;" " " stripped "${stripped}")
  string(REPLACE "&nbsp;" " " stripped "${stripped}")
  string(REGEX REPLACE "[ \t\r\n]+" " " stripped "${stripped}")
  set(dom "${dom}" PARENT_SCOPE)
  set(text "${stripped}" PARENT_SCOPE)
endfunction()

# Every text given (none holds a semicolon) is on the page.
function(expect_text page)
  foreach(what IN LISTS ARGN)
    string(FIND "${text}" "${what}" at)
    if(at EQUAL -1)
      fail("${page}: no '${what}'")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# As many briefs as entries on the page.
function(expect_briefs page entry_regex brief_regex)
  string(REGEX MATCHALL "${entry_regex}" entries "${dom}")
  string(REGEX MATCHALL "${brief_regex}" briefs "${dom}")
  list(LENGTH entries entry_count)
  list(LENGTH briefs brief_count)
  if(NOT brief_count EQUAL entry_count)
    fail("${page}: ${brief_count} of ${entry_count} entries have a brief")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# Main page: the README's part for users, reached through the menu that the
# page's script builds.
render(index.html)
if(NOT dom MATCHES "id=\"main-menu\"[^\n]*>Classes<")
  fail("index.html: the menu with the class list was not built")
endif()
expect_text(index.html
  "Quick start"
  "torqa::thread producer(&produce, 42)"
  "ready.wait_for(hold, std::chrono::seconds(5), [] { return value != 0"
  "The families"
  "thread_slot<T>")

# The class list: every class and struct with its brief.
render(annotated.html)
expect_text(annotated.html "thread_group" "An owning collection of thread objects")
expect_briefs(annotated.html "<td class=\"entry\">" "<td class=\"desc\">[^<]")

# The namespace page: classes, functions and constants, each with its brief.
# One separator row closes each entry, however many rows it takes.
render(namespacetorqa.html)
expect_briefs(namespacetorqa.html "<tr class=\"separator:" "<tr class=\"memdesc:")
expect_text(namespacetorqa.html "call_once" "xtime_get" "xtime_compare" "TIME_UTC" "no_wait" "thread_slot")

# A member's contract, its brief and the rest, on its class page.
render(classtorqa_1_1condition.html)
expect_text(classtorqa_1_1condition.html
  "until the clock has reached the UTC deadline (false)"
  "never false before it."
  "A deadline already past still takes a wake that is already there.")

# Every page as written: each member of every class and file page has its
# brief too.
file(GLOB pages RELATIVE ${HTML_DIR} ${HTML_DIR}/*.html)
list(FILTER pages EXCLUDE REGEX "_source\\.html$")
foreach(page IN LISTS pages)
  file(READ ${HTML_DIR}/${page} dom)
  expect_briefs(${page} "<tr class=\"separator:" "<tr class=\"memdesc:")
  string(REGEX REPLACE "<[^>]*>" "" html "${dom}")
  if(html MATCHES "detail::")
    fail("${page} names the implementation namespace")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "the rendered reference falls short:${failures}")
endif()
