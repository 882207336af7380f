# aarch64 Linux with musl, built by Zig's Clang and libc++ and linked
# statically: qemu-aarch64 runs it. The other aarch64 check is GCC's code;
# this one is Clang's, the compiler Apple's toolchain is.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MORV_ZIG_TARGET aarch64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
