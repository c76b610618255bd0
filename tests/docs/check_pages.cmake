# Loads the built API reference in headless Chromium and checks what a reader
# finds once the pages' scripts have run: the main page with the quick start
# and the families under the reference's menu, a class list and a namespace
# page where every entry has its one-line description, and a member's
# contract on its class page; the search box, and a search that finds a
# holder's member; a holder's inherited members listed as its own; a kind's
# cost and the lock-check rules linked from the kinds and holders; the pages
# "Choosing a mutex" and "Lock checks", the latter with a sample report, each
# with its description in the list of pages; the namespace's description
# naming every public header; the barrier's and the latch's phases and
# tokens on their class pages. No page but the headers' sources may name the
# implementation namespace.
# Usage: cmake -DCHROMIUM=... -DHTML_DIR=... -DHEADER_DIR=<include/torqa> -DWORK_DIR=... -P check_pages.cmake
cmake_minimum_required(VERSION 3.25)

set(failures)
function(fail message)
  set(failures "${failures}\n  ${message}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# The page's DOM after its scripts ran, in `dom`, and its text, tags removed,
# in `text`. A second argument is the URL's query, as a search passes it.
function(render page)
  if(NOT EXISTS ${HTML_DIR}/${page})
    message(FATAL_ERROR "the reference has no ${page}: build it first")
  endif()
  set(url file://${HTML_DIR}/${page})
  if(ARGC GREATER 1)
    set(url "${url}?${ARGV1}")
  endif()
  # Root has no sandbox to drop into; these are the reference's own pages.
  execute_process(
    COMMAND ${CHROMIUM} --headless --no-sandbox --disable-gpu --no-first-run
      --user-data-dir=${WORK_DIR}/profile --virtual-time-budget=5000
      --dump-dom ${url}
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
# Its description covers every family: it names each public header.
file(GLOB headers RELATIVE ${HEADER_DIR} ${HEADER_DIR}/*.hpp)
list(REMOVE_ITEM headers config.hpp)
expect_text(namespacetorqa.html ${headers})

# A member's contract, its brief and the rest, on its class page.
render(classtorqa_1_1condition.html)
expect_text(classtorqa_1_1condition.html
  "until the clock has reached the UTC deadline (false)"
  "never false before it."
  "A deadline already past still takes a wake that is already there.")

# Search: every page has the box, and a search runs on the results page
# that the box opens for the word's first letter, with the word as the query.
# It shows the entries that start with the word and hides the rest.
if(NOT dom MATCHES "id=\"MSearchField\"")
  fail("classtorqa_1_1condition.html: no search box")
endif()
if(NOT EXISTS ${HTML_DIR}/search/searchdata.js)
  message(FATAL_ERROR "the reference has no search index (search/searchdata.js)")
endif()
file(READ ${HTML_DIR}/search/searchdata.js searchdata)
if(NOT searchdata MATCHES "0: \"([^\"]*)\"")
  message(FATAL_ERROR "search/searchdata.js lists no index of all names")
endif()
string(FIND "${CMAKE_MATCH_1}" "t" letter)
math(EXPR letter "${letter}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" letter "${letter}")
string(TOLOWER "${letter}" letter)
render(search/all_${letter}.html try_lock)
# try_lock is a member of every kind and holder: one entry, whose list
# holds the plain holder's.
if(NOT dom MATCHES "<div id=\"SR_try_5flock_[0-9a-f]+\" class=\"SRResult\"[^>]*style=\"display: block;\"><div[^>]*><a [^>]*>try_lock</a><div class=\"SRChildren\"[^>]*>(<a [^>]*>[^<]*</a>)*<a [^>]*href=\"[^\"]*classtorqa_1_1lock__holder.html")
  fail("searching for try_lock does not show a holder's try_lock")
endif()
if(dom MATCHES "<div id=\"SR_thread_[0-9a-f]+\" class=\"SRResult\"[^>]*style=\"display: block;\"")
  fail("searching for try_lock shows thread too")
endif()

# A holder lists what it inherits as its own members, not folded away.
render(classtorqa_1_1timed__lock__holder.html)
expect_text(classtorqa_1_1timed__lock__holder.html
  "try_lock () Never blocks: true if the mutex is now held"
  "unlock () Releases the mutex.")
if(NOT dom MATCHES "<tr class=\"memitem:[0-9a-f]+\"><td class=\"memItemLeft\"[^>]*>(<a [^>]*></a>)?[^<]*</td><td class=\"memItemRight\"[^>]*>(<a [^>]*>|<b>)try_lock(</a>|</b>) \\(\\)")
  fail("classtorqa_1_1timed__lock__holder.html: the inherited try_lock is not listed as a member")
endif()

# A kernel-mutex kind's page gives its cost; the kinds and the holders link
# the lock-check rules, which have a page of their own.
render(classtorqa_1_1try__mutex.html)
expect_text(classtorqa_1_1try__mutex.html "Uncontended lock and release: 2 kernel calls" "times a critical section")
foreach(page IN ITEMS classtorqa_1_1shared__mutex.html classtorqa_1_1shared__timed__mutex.html)
  render(${page})
  expect_text(${page} "Uncontended lock and release: no kernel call, one interlocked operation"
    "times a critical section")
endforeach()
foreach(page IN ITEMS classtorqa_1_1mutex.html classtorqa_1_1try__mutex.html classtorqa_1_1recursive__timed__mutex.html
    classtorqa_1_1shared__mutex.html classtorqa_1_1shared__timed__mutex.html
    classtorqa_1_1lock__holder.html classtorqa_1_1timed__lock__holder.html)
  file(READ ${HTML_DIR}/${page} html)
  if(NOT html MATCHES "href=\"lock_checks.html\"")
    fail("${page}: no link to the lock checks")
  endif()
endforeach()
render(lock_checks.html)
expect_text(lock_checks.html "Lock checks in debug builds" "lock order inversion: thread T takes mutex M while holding H"
  "torqa lock check: lock order inversion: thread" "then took 0x")
# The barrier's and the latch's class pages explain phases and tokens.
render(classtorqa_1_1barrier.html)
expect_text(classtorqa_1_1barrier.html "Phases: a barrier expects a count of arrivals in each phase"
  "Tokens: arrive() counts an arrival without waiting and returns an arrival_token")
render(classtorqa_1_1latch.html)
expect_text(classtorqa_1_1latch.html "One phase only" "No token ties a wait to an arrival")
# Each related page has its one-line description in the list of them.
render(pages.html)
expect_briefs(pages.html "<td class=\"entry\">" "<td class=\"desc\">[^<]")
render(choosing_a_mutex.html)
expect_text(choosing_a_mutex.html "Choosing a mutex" "recursive_timed_mutex" "shared_timed_mutex"
  "If the thread holding it ends")

# The namespace page names the thread-exit hook, which is declared outside.
render(namespacetorqa.html)
expect_text(namespacetorqa.html "on_thread_exit()")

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
