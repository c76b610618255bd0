# Installs a build tree into a fresh prefix, and beside it the library of the
# other configuration (debug or release, built here, the DLL alone), checks
# the installed layout, then builds an application against that prefix with
# exactly the lines the README gives, and runs it under Wine from the folder
# it was built in, where those lines alone must have put every DLL it needs:
#   - the CMake package through CMAKE_PREFIX_PATH, once with the project's
#     toolchain file and once with a toolchain file as users commonly write
#     one, on C++14 so that the package must raise the standard itself; the
#     application's Release build must get torqa.dll and its Debug build
#     torqad.dll, with the lock checks;
#   - pkg-config with the cross compiler, into a folder of its own, module
#     torqa and torqa-debug, each with code built with and without NDEBUG.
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
file(STRINGS ${BUILD_DIR}/CMakeCache.txt build_type REGEX "^CMAKE_BUILD_TYPE:")
if(build_type MATCHES "=Debug$")
  set(other_type Release)
else()
  set(other_type Debug)
endif()
set(other ${WORK_DIR}/other-build)
run("configuring the ${other_type} library" ${WORK_DIR} ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${other}
  -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=${other_type} -DTORQA_BUILD_TESTS=OFF
  -DTORQA_BUILD_EXAMPLES=OFF -DTORQA_BUILD_BENCH=OFF -DTORQA_BUILD_SOAK=OFF)
run("building the ${other_type} library" ${WORK_DIR} ${CMAKE_COMMAND} --build ${other} --parallel 4)
run("installing the ${other_type} library" ${WORK_DIR} ${CMAKE_COMMAND} --install ${other} --prefix ${prefix})

set(missing)
foreach(file IN ITEMS
    bin/torqa.dll
    bin/torqad.dll
    lib/libtorqa.dll.a
    lib/libtorqad.dll.a
    lib/cmake/torqa/torqa-config.cmake
    lib/cmake/torqa/torqa-config-version.cmake
    lib/cmake/torqa/torqa-targets.cmake
    lib/cmake/torqa/torqa-targets-debug.cmake
    lib/cmake/torqa/torqa-targets-release.cmake
    lib/pkgconfig/torqa.pc
    lib/pkgconfig/torqa-debug.pc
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

# The application ran against the DLL that its configuration names: the
# debug one, with the checks, or the release one, without.
function(expect_dll what folder debug)
  if(debug)
    set(dll torqad.dll)
    set(checks enabled)
  else()
    set(dll torqa.dll)
    set(checks absent)
  endif()
  if(NOT EXISTS ${folder}/${dll} OR NOT output MATCHES "lock checks ${checks}")
    message(FATAL_ERROR "${what}: not run against ${dll} (lock checks ${checks}):\n${output}")
  endif()
endfunction()

configure_file(${CMAKE_CURRENT_LIST_DIR}/typical-toolchain.cmake.in ${WORK_DIR}/typical-toolchain.cmake @ONLY)
foreach(route IN ITEMS toolchain typical)
  foreach(config IN ITEMS Release Debug)
    set(app ${WORK_DIR}/app-cmake-${route}-${config})
    if(route STREQUAL "toolchain")
      set(toolchain ${TOOLCHAIN_FILE})
    else()
      set(toolchain ${WORK_DIR}/typical-toolchain.cmake)
    endif()
    readme_block("CMakeLists.txt" lists)
    readme_block("build with cmake" commands)
    if(config STREQUAL "Debug")
      readme_block("build with cmake, debug" commands)
    endif()
    file(WRITE ${app}/CMakeLists.txt "${lists}")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/app.cpp ${app}/app.cpp COPYONLY)
    set(what "the application's ${config} build with the CMake package (${route})")
    run("building ${what}" ${app} ${environment} bash -euc "${commands}")
    run("running ${what}" ${app}/build ${EMULATOR} ./app.exe)
    if(config STREQUAL "Debug")
      expect_dll("${what}" ${app}/build TRUE)
    else()
      expect_dll("${what}" ${app}/build FALSE)
    endif()
    message(STATUS "cmake (${route}, ${config}): ${output}")
  endforeach()
endforeach()

# Each module, with the application's code built with and without NDEBUG:
# every pairing links and runs.
foreach(module IN ITEMS torqa torqa-debug)
  foreach(flags IN ITEMS "" "-DNDEBUG")
    set(app ${WORK_DIR}/app-pkgconfig-${module}${flags})
    readme_block("build with pkg-config" commands)
    if(module STREQUAL "torqa-debug")
      readme_block("build with pkg-config, debug" commands)
    endif()
    string(REPLACE "app.cpp" "${flags} app.cpp" commands "${commands}")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/app.cpp ${app}/app.cpp COPYONLY)
    set(what "the application built ${flags} with pkg-config module ${module}")
    run("building ${what}" ${app} ${environment} bash -euc "${commands}")
    # The recipe builds in a folder of its own: the source folder keeps app.cpp.
    file(GLOB left RELATIVE ${app} LIST_DIRECTORIES false ${app}/*)
    if(NOT left STREQUAL "app.cpp")
      message(FATAL_ERROR "the pkg-config recipe left files in the source folder: ${left}")
    endif()
    run("running ${what}" ${app}/build ${EMULATOR} ./app.exe)
    if(module STREQUAL "torqa-debug")
      set(debug TRUE)
    else()
      set(debug FALSE)
    endif()
    if((debug AND NOT output MATCHES "lock checks enabled") OR (NOT debug AND NOT output MATCHES "lock checks absent"))
      message(FATAL_ERROR "${what}: not run against the module's DLL:\n${output}")
    endif()
    message(STATUS "pkg-config (${module} ${flags}): ${output}")
  endforeach()
endforeach()
