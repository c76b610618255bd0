# What `cmake --install` puts under the prefix: the DLL beside the compiler's
# run-time DLLs it needs, the import library, the public headers, a CMake
# package (target torqa::torqa), a pkg-config file, and the licence and
# change log. The debug configuration's DLL, import library and pkg-config
# module have names of their own (torqad.dll, libtorqad.dll.a, torqa-debug),
# so that both configurations install into one prefix; the package holds
# both, and an application's configuration picks one.
include(CMakePackageConfigHelpers)

set(TORQA_BIN_DIR bin)
install(TARGETS torqa EXPORT torqa-targets
  RUNTIME DESTINATION ${TORQA_BIN_DIR}
  ARCHIVE DESTINATION lib)
install(FILES ${TORQA_RUNTIME_DLLS} DESTINATION ${TORQA_BIN_DIR})
install(DIRECTORY include/torqa DESTINATION include)
install(FILES LICENSE CHANGELOG.md DESTINATION share/doc/torqa)

# The package names the run-time DLLs it installed, so that an application
# can copy them beside itself.
set(TORQA_RUNTIME_DLL_NAMES)
foreach(dll IN LISTS TORQA_RUNTIME_DLLS)
  get_filename_component(name ${dll} NAME)
  list(APPEND TORQA_RUNTIME_DLL_NAMES ${name})
endforeach()

set(TORQA_PACKAGE_DIR lib/cmake/torqa)
install(EXPORT torqa-targets NAMESPACE torqa:: DESTINATION ${TORQA_PACKAGE_DIR})
configure_package_config_file(cmake/torqa-config.cmake.in ${PROJECT_BINARY_DIR}/torqa-config.cmake
  INSTALL_DESTINATION ${TORQA_PACKAGE_DIR}
  PATH_VARS TORQA_BIN_DIR)
# While the major version is 0, a minor release may break callers.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(TORQA_COMPATIBILITY SameMinorVersion)
else()
  set(TORQA_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/torqa-config-version.cmake
  COMPATIBILITY ${TORQA_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/torqa-config.cmake ${PROJECT_BINARY_DIR}/torqa-config-version.cmake
  DESTINATION ${TORQA_PACKAGE_DIR})

# The pkg-config file carries the same compile definitions as the target.
set(TORQA_DEFINITIONS "$<TARGET_PROPERTY:torqa,INTERFACE_COMPILE_DEFINITIONS>")
set(TORQA_PC_CFLAGS "$<$<BOOL:${TORQA_DEFINITIONS}>: -D$<JOIN:${TORQA_DEFINITIONS}, -D>>")
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(TORQA_PC_MODULE torqa-debug)
  set(TORQA_PC_LIBRARY torqad)
  set(TORQA_PC_DESCRIPTION "${PROJECT_DESCRIPTION} (debug build, with the lock checks)")
else()
  set(TORQA_PC_MODULE torqa)
  set(TORQA_PC_LIBRARY torqa)
  set(TORQA_PC_DESCRIPTION "${PROJECT_DESCRIPTION}")
endif()
configure_file(cmake/torqa.pc.in ${PROJECT_BINARY_DIR}/${TORQA_PC_MODULE}.pc.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/${TORQA_PC_MODULE}.pc INPUT ${PROJECT_BINARY_DIR}/${TORQA_PC_MODULE}.pc.in)
install(FILES ${PROJECT_BINARY_DIR}/${TORQA_PC_MODULE}.pc DESTINATION lib/pkgconfig)
