# Zig's C and C++ toolchain (the ziglang package), which brings the C library
# and libc++ of every target it builds for. Included by the files that name a
# target (zig-*.cmake) after they set MORV_ZIG_TARGET and CMAKE_SYSTEM_*;
# zig-cc and the others beside this file call the zig that MORV_ZIG names.
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig-ranlib CACHE FILEPATH "")
set(CMAKE_C_FLAGS_INIT "-target ${MORV_ZIG_TARGET}")
# MORV_ZIG_FLAGS: further flags of the C++ compiler for the target (optional).
set(CMAKE_CXX_FLAGS_INIT "-target ${MORV_ZIG_TARGET} ${MORV_ZIG_FLAGS}")
