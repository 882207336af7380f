# 64-bit Windows on ARM, with Zig's MinGW-w64 C library and libc++: compiled
# and linked only, as nothing here runs ARM64 Windows code. The C++ runtime
# is linked in, as for x86-64 Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(MORV_ZIG_TARGET aarch64-windows-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++-windows)
set(CMAKE_RC_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-rc CACHE FILEPATH "")
# python3.dll's import library, from its .def, for this machine.
set(MORV_DLLTOOL ${CMAKE_CURRENT_LIST_DIR}/zig-dlltool CACHE FILEPATH "")
set(MORV_DLLTOOL_MACHINE arm64)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
