# 32-bit Windows through the MinGW-w64 cross compiler.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TORQA_TARGET_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
