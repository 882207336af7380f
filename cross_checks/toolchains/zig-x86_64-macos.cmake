# macOS on x86_64: compiled and linked only, as nothing here runs Mach-O.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MORV_ZIG_TARGET x86_64-macos.11.0)
# No SDK: zig brings the system's headers and libraries itself.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
# With Apple's availability markings of libc++ (zig-macos.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
