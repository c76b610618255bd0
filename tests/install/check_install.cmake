# Installs a build tree into a fresh prefix, checks the installed layout, then
# configures, builds and runs the consumer project against that prefix, once
# through the CMake package and once through pkg-config.
# Usage: cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_INCLUDE_DIR=...
#   -DCONSUMER_DIR=... -DGENERATOR=... -DTOOLCHAIN_FILE=... -DBUILD_TYPE=...
#   -DVERSION=... [-DEMULATOR=...] -P check_install.cmake

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(missing)
foreach(file IN ITEMS
    bin/torqa.dll
    lib/libtorqa.dll.a
    lib/cmake/torqa/torqa-config.cmake
    lib/cmake/torqa/torqa-config-version.cmake
    lib/cmake/torqa/torqa-targets.cmake
    lib/pkgconfig/torqa.pc)
  if(NOT EXISTS ${prefix}/${file})
    list(APPEND missing ${file})
  endif()
endforeach()
file(GLOB_RECURSE headers RELATIVE ${SOURCE_INCLUDE_DIR} ${SOURCE_INCLUDE_DIR}/*)
foreach(header IN LISTS headers)
  if(NOT EXISTS ${prefix}/include/${header})
    list(APPEND missing include/${header})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()

# What the application's folder holds when it ships: the DLLs of bin/.
file(GLOB shipped_dlls ${prefix}/bin/*.dll)
foreach(route IN ITEMS config pkgconfig)
  set(build ${WORK_DIR}/consumer-${route})
  run("configuring the consumer (${route})"
    ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/lib/pkgconfig --unset=PKG_CONFIG_PATH
    ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR}
      -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
      -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
      -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${build}/bin
      -DTORQA_CONSUME=${route}
      -DTORQA_EXPECTED_VERSION=${VERSION}
      -Dtorqa_DIR=${prefix}/lib/cmake/torqa)
  run("building the consumer (${route})" ${CMAKE_COMMAND} --build ${build})
  file(COPY ${shipped_dlls} DESTINATION ${build}/bin)
  run("running the consumer (${route})" ${EMULATOR} ${build}/bin/consumer.exe)
  message(STATUS "${route}: ${output}")
endforeach()
