# What both toolchain files share: Windows through the MinGW-w64 cross
# compiler for TORQA_TARGET_TRIPLE. The posix thread-model driver is used for
# everything so that the library, its tests and the applications share one
# C++ run time.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TORQA_TARGET_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TORQA_TARGET_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TORQA_TARGET_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${TORQA_TARGET_TRIPLE}-objdump)
set(TORQA_CXXFILT ${TORQA_TARGET_TRIPLE}-c++filt)

# Searches stay under the target's root, and under the prefixes named in
# CMAKE_PREFIX_PATH (where a torqa for this target is installed, say), so that
# packages of the build machine are never taken for the target's.
set(CMAKE_FIND_ROOT_PATH /usr/${TORQA_TARGET_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
