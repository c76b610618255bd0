# The DLLs of the compiler's run time that torqa.dll and every program built
# with it need. They are copied beside each built executable and installed
# beside torqa.dll.
set(TORQA_RUNTIME_DLLS)
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE path
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
    get_filename_component(path "${path}" REALPATH)
    list(APPEND TORQA_RUNTIME_DLLS "${path}")
  endif()
endforeach()
if(NOT TORQA_RUNTIME_DLLS)
  message(FATAL_ERROR "the compiler's run-time DLLs were not found")
endif()
