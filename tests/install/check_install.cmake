# Installs a build tree into a fresh prefix, checks the installed layout, then
# builds an application against that prefix with exactly the lines the README
# gives, and runs it under Wine from the folder it was built in, where those
# lines alone must have put every DLL it needs:
#   - the CMake package through CMAKE_PREFIX_PATH, once with the project's
#     toolchain file and once with a toolchain file as users commonly write
#     one, on C++14 so that the package must raise the standard itself;
#   - pkg-config with the cross compiler, into a folder of its own.
# Usage: cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DTOOLCHAIN_FILE=...
#   -DTARGET_TRIPLE=... [-DEMULATOR=...] -P check_install.cmake
cmake_minimum_required(VERSION 3.25)

# Runs `command...` in `dir`; fails with its output unless it succeeds.
function(run what dir)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# The fenced block that follows `<!-- app: name -->` in the README, with its
# placeholders filled in.
function(readme_block name out_var)
  file(READ ${SOURCE_DIR}/README.md readme)
  string(FIND "${readme}" "<!-- app: ${name} -->" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md has no block marked 'app: ${name}'")
  endif()
  string(SUBSTRING "${readme}" ${at} -1 rest)
  if(NOT rest MATCHES "^[^\n]*\n```[a-z]*\n(.*)")
    message(FATAL_ERROR "README.md: no fenced block right after the marker 'app: ${name}'")
  endif()
  string(FIND "${CMAKE_MATCH_1}" "```" end)
  string(SUBSTRING "${CMAKE_MATCH_1}" 0 ${end} block)
  string(REPLACE "<prefix>" "${prefix}" block "${block}")
  string(REPLACE "<toolchain>" "${toolchain}" block "${block}")
  # The README shows the i686 compiler; another target uses its own.
  string(REPLACE "i686-w64-mingw32" "${TARGET_TRIPLE}" block "${block}")
  set(${out_var} "${block}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("install" ${WORK_DIR} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(missing)
foreach(file IN ITEMS
    bin/torqa.dll
    lib/libtorqa.dll.a
    lib/cmake/torqa/torqa-config.cmake
    lib/cmake/torqa/torqa-config-version.cmake
    lib/cmake/torqa/torqa-targets.cmake
    lib/pkgconfig/torqa.pc
    share/doc/torqa/LICENSE
    share/doc/torqa/CHANGELOG.md)
  if(NOT EXISTS ${prefix}/${file})
    list(APPEND missing ${file})
  endif()
endforeach()
file(GLOB_RECURSE headers RELATIVE ${SOURCE_DIR}/include ${SOURCE_DIR}/include/*)
foreach(header IN LISTS headers)
  if(NOT EXISTS ${prefix}/include/${header})
    list(APPEND missing include/${header})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()

# The README's lines call `cmake` and `pkg-config` by name: this CMake, and
# only the prefix's pkg-config files. A C++14 default must not reach the
# headers, and the application compiles without warnings.
get_filename_component(cmake_bin ${CMAKE_COMMAND} DIRECTORY)
set(environment ${CMAKE_COMMAND} -E env "PATH=${cmake_bin}:$ENV{PATH}" --unset=PKG_CONFIG_PATH
  "CXXFLAGS=-std=c++14 -Wall -Wextra -Werror")

configure_file(${CMAKE_CURRENT_LIST_DIR}/typical-toolchain.cmake.in ${WORK_DIR}/typical-toolchain.cmake @ONLY)
foreach(route IN ITEMS toolchain typical)
  set(app ${WORK_DIR}/app-cmake-${route})
  if(route STREQUAL "toolchain")
    set(toolchain ${TOOLCHAIN_FILE})
  else()
    set(toolchain ${WORK_DIR}/typical-toolchain.cmake)
  endif()
  readme_block("CMakeLists.txt" lists)
  readme_block("build with cmake" commands)
  file(WRITE ${app}/CMakeLists.txt "${lists}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/app.cpp ${app}/app.cpp COPYONLY)
  run("building the application with the CMake package (${route})" ${app} ${environment} bash -euc "${commands}")
  run("running the application built with the CMake package (${route})" ${app}/build ${EMULATOR} ./app.exe)
  message(STATUS "cmake (${route}): ${output}")
endforeach()

set(app ${WORK_DIR}/app-pkgconfig)
readme_block("build with pkg-config" commands)
configure_file(${CMAKE_CURRENT_LIST_DIR}/app.cpp ${app}/app.cpp COPYONLY)
run("building the application with pkg-config" ${app} ${environment} bash -euc "${commands}")
# The recipe builds in a folder of its own: the source folder keeps app.cpp.
file(GLOB left RELATIVE ${app} LIST_DIRECTORIES false ${app}/*)
if(NOT left STREQUAL "app.cpp")
  message(FATAL_ERROR "the pkg-config recipe left files in the source folder: ${left}")
endif()
run("running the application built with pkg-config" ${app}/build ${EMULATOR} ./app.exe)
message(STATUS "pkg-config: ${output}")
