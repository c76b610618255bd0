# The README's counts and lists against the tree they describe, so that a new
# example or mutex kind fails here until the README has it:
# - its list of examples (between the "the examples" markers) names exactly the
#   examples that examples/CMakeLists.txt builds, and every examples/*.cpp is
#   one of them;
# - the main job's count it states ("N passed, 0 failed") is those examples
#   times the presets that scripts/demo.sh runs them on;
# - every "N kinds of mutex" and "N mutex kinds" is the number of kinds in
#   the table of "Choosing a mutex".
# Usage: cmake -DSOURCE_DIR=<project> -P check_readme.cmake
cmake_minimum_required(VERSION 3.25)
set(failures "")
file(READ ${SOURCE_DIR}/README.md readme)

file(READ ${SOURCE_DIR}/examples/CMakeLists.txt examples_cmake)
if(NOT examples_cmake MATCHES "set\\(TORQA_EXAMPLES([^)]*)\\)")
  message(FATAL_ERROR "examples/CMakeLists.txt has no set(TORQA_EXAMPLES ...)")
endif()
string(REGEX MATCHALL "[a-z0-9_]+" built "${CMAKE_MATCH_1}")
list(SORT built)
file(GLOB sources RELATIVE ${SOURCE_DIR}/examples ${SOURCE_DIR}/examples/*.cpp)
list(TRANSFORM sources REPLACE "\\.cpp$" "")
list(SORT sources)
if(NOT sources STREQUAL built)
  string(APPEND failures "\n  examples/ holds ${sources}, examples/CMakeLists.txt builds ${built}")
endif()

include(${SOURCE_DIR}/cmake/readme-part.cmake)
torqa_readme_part("${readme}" "the examples" list_text)
string(REGEX MATCHALL "\n- `[a-z0-9_]+`" listed "${list_text}")
list(TRANSFORM listed REPLACE "\n- `([a-z0-9_]+)`" "\\1")
list(SORT listed)
if(NOT listed STREQUAL built)
  string(APPEND failures "\n  the README lists the examples ${listed}, the main job runs ${built}")
endif()

file(READ ${SOURCE_DIR}/scripts/demo.sh demo)
if(NOT demo MATCHES "\nfor preset in ([a-z0-9 -]+);")
  message(FATAL_ERROR "scripts/demo.sh has no loop over its presets")
endif()
string(REGEX MATCHALL "[a-z0-9-]+" presets "${CMAKE_MATCH_1}")
list(LENGTH presets preset_count)
list(LENGTH built example_count)
math(EXPR runs "${preset_count} * ${example_count}")
string(REGEX MATCHALL "`[0-9]+ passed, 0 failed`" stated "${readme}")
if(NOT stated)
  string(APPEND failures "\n  the README states no count of the main job (`N passed, 0 failed`)")
endif()
foreach(count IN LISTS stated)
  if(NOT count STREQUAL "`${runs} passed, 0 failed`")
    string(APPEND failures "\n  the README states ${count}; the main job runs ${example_count} examples on "
      "${preset_count} presets: ${runs}")
  endif()
endforeach()

torqa_readme_part("${readme}" "choosing a mutex" choosing)
string(REGEX MATCHALL "\n\\| `[a-z_]+` \\|" kinds "${choosing}")
list(LENGTH kinds kind_count)
set(number_words one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen)
string(REGEX MATCHALL "[A-Za-z]+[ \n]+(kinds[ \n]+of[ \n]+mutex|mutex[ \n]+kinds)" counted "${readme}")
foreach(phrase IN LISTS counted)
  string(REGEX MATCH "^[A-Za-z]+" word "${phrase}")
  string(TOLOWER "${word}" word)
  list(FIND number_words ${word} value)
  if(value EQUAL -1)
    continue()
  endif()
  math(EXPR value "${value} + 1")
  if(NOT value EQUAL kind_count)
    string(REGEX REPLACE "[ \n]+" " " phrase "${phrase}")
    string(APPEND failures "\n  the README says \"${phrase}\"; \"Choosing a mutex\" has ${kind_count}")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "README.md does not match the tree:${failures}")
endif()
