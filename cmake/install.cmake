# What `cmake --install` puts under the prefix: the DLL beside the compiler's
# run-time DLLs it needs, the import library, the public headers, a CMake
# package (target torqa::torqa) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS torqa EXPORT torqa-targets
  RUNTIME DESTINATION bin
  ARCHIVE DESTINATION lib)
install(FILES ${TORQA_RUNTIME_DLLS} DESTINATION bin)
install(DIRECTORY include/torqa DESTINATION include)

set(TORQA_PACKAGE_DIR lib/cmake/torqa)
install(EXPORT torqa-targets NAMESPACE torqa:: DESTINATION ${TORQA_PACKAGE_DIR})
configure_package_config_file(cmake/torqa-config.cmake.in ${PROJECT_BINARY_DIR}/torqa-config.cmake
  INSTALL_DESTINATION ${TORQA_PACKAGE_DIR})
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
configure_file(cmake/torqa.pc.in ${PROJECT_BINARY_DIR}/torqa.pc.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/torqa.pc INPUT ${PROJECT_BINARY_DIR}/torqa.pc.in)
install(FILES ${PROJECT_BINARY_DIR}/torqa.pc DESTINATION lib/pkgconfig)
