# What both macOS targets share, included by zig-aarch64-macos.cmake and
# zig-x86_64-macos.cmake after they name their target.
#
# Zig builds its libc++ without Apple's availability markings, so a libc++
# function that Apple's system library has only from some macOS release on
# (std::from_chars for double: macOS 26) compiles cleanly for an older
# deployment target. Turned on here, as Apple's libc++ has them, such a call
# fails to compile, as it does with Apple's compiler. Zig defines the macro
# to 0 on its command line; -U first, so that it is redefined without a
# warning.
set(MORV_ZIG_FLAGS "-U_LIBCPP_HAS_VENDOR_AVAILABILITY_ANNOTATIONS -D_LIBCPP_HAS_VENDOR_AVAILABILITY_ANNOTATIONS=1")
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
