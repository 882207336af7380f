# Linking for an extension module that exports its init function alone, on
# every system, and that loads, where built by GCC for x86-64 Linux, on any
# Linux with glibc 2.17 or newer, whatever C++ runtime that system has.
#
# Exports: only PyInit_<name>, so that nothing linked in from static archives
# (the C++ runtime, zlib, libdeflate) can clash with or be replaced by another
# copy that the interpreter has loaded:
#  - ELF (GCC, Clang): the version script cmake/python_extension.map, and
#    unused sections (most of a static C++ runtime) left out;
#  - Mach-O: the exported symbols list cmake/python_extension.exp, and dead
#    code stripped;
#  - Windows: a DLL exports only what is marked dllexport, which is what
#    PyMODINIT_FUNC marks. Nothing else in the sources is, the bundled zlib
#    and libdeflate are built without their DLL markings, and CMake's
#    export-everything is kept off (MinGW's linker, which exports everything
#    when nothing is marked, is told not to either).
#
# GCC on Linux only, for systems older than the one the module is built on:
#  - the C++ runtime comes from its static archive, and so do the compiler's
#    helper routines (libgcc.a, always linked statically);
#  - the unwinder stays in the shared libgcc_s.so.1, which every glibc system
#    has: the static unwinder of a GCC built on glibc 2.35 or newer looks up
#    frames with _dl_find_object@GLIBC_2.35, which older systems lack, and it
#    has no fallback once built that way;
#  - src/platform/ holds the definitions that keep the static runtime from
#    binding symbols that only newer C libraries have (on x86-64 glibc, the
#    runtime's thread calls are sent there with --wrap; elsewhere, musl and
#    glibc for aarch64 among them, the file defines nothing and nothing is
#    sent, as the wrapper would be left undefined, failing the import).
# Clang on Linux links its C++ runtime (libstdc++ or libc++) as a shared
# library, as the system's own programs do: those builds are for the system
# they are made on.
#
# On x86-64, code is compiled for the baseline instruction set: the build adds
# no -march, and one given in the flags draws a warning (which `make
# check-wheel` refuses).
#
#   morv_portable_extension(<target>)
set(MORV_EXTENSION_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/python_extension.map)
set(MORV_EXTENSION_EXPORTS_MACHO ${CMAKE_CURRENT_LIST_DIR}/python_extension.exp)
set(MORV_GLIBC_SHIMS ${CMAKE_CURRENT_LIST_DIR}/glibc/single_threaded.cpp
                      ${CMAKE_CURRENT_LIST_DIR}/glibc/thread_symbols.cpp)

# Whether the code is built for x86-64 (on macOS: for it among other architectures).
if(APPLE AND CMAKE_OSX_ARCHITECTURES)
  if("x86_64" IN_LIST CMAKE_OSX_ARCHITECTURES)
    set(MORV_TARGETS_X86_64 ON)
  else()
    set(MORV_TARGETS_X86_64 OFF)
  endif()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|x64)$")
  set(MORV_TARGETS_X86_64 ON)
else()
  set(MORV_TARGETS_X86_64 OFF)
endif()

# Where cmake/glibc/thread_symbols.cpp defines the wrappers of the thread calls.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  include(CheckCSourceCompiles)
  check_c_source_compiles([[
#include <stdio.h>
#if !defined(__GLIBC__) || !defined(__x86_64__)
#error "no wrappers of the thread calls here"
#endif
int main(void) { return 0; }
]] MORV_GLIBC_X86_64)
endif()

function(morv_portable_extension target)
  if(MORV_TARGETS_X86_64)
    # MSVC's baseline for x86-64 is SSE2, which needs no /arch.
    string(REGEX MATCH "(-march=|[-/]arch:)[^ ]+" march "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}")
    if(march AND NOT march MATCHES "^(-march=x86-64|[-/]arch:SSE2)$")
      message(WARNING "${target} is built with ${march}: it runs only on processors that have "
                      "what that names, not on every x86-64")
    endif()
  endif()

  set_target_properties(${target} PROPERTIES WINDOWS_EXPORT_ALL_SYMBOLS OFF)
  if(WIN32)
    if(MINGW)
      target_link_options(${target} PRIVATE LINKER:--exclude-all-symbols)
    endif()
    return()
  endif()
  if(APPLE)
    target_link_options(${target} PRIVATE "LINKER:-exported_symbols_list,${MORV_EXTENSION_EXPORTS_MACHO}"
                        LINKER:-dead_strip)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${MORV_EXTENSION_EXPORTS_MACHO})
    return()
  endif()

  target_link_options(${target} PRIVATE
    "LINKER:--version-script=${MORV_EXTENSION_EXPORTS}"
    # Unused sections (most of the C++ runtime) are left out of the module.
    LINKER:--gc-sections)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${MORV_EXTENSION_EXPORTS})

  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    message(STATUS "${target}: not a GCC build for Linux, linked with the system's C++ runtime")
    return()
  endif()
  # Object files of the module itself (not an archive), so that they are
  # linked whether or not anything has asked for them yet.
  target_sources(${target} PRIVATE ${MORV_GLIBC_SHIMS})
  target_link_options(${target} PRIVATE -static-libstdc++)
  if(MORV_GLIBC_X86_64)
    target_link_options(${target} PRIVATE LINKER:--wrap=pthread_create LINKER:--wrap=pthread_join)
    # Where the C library is older than 2.34, the thread functions bound in
    # cmake/glibc/thread_symbols.cpp live in libpthread; newer ones keep an
    # empty libpthread for modules that name it.
    target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" -l:libpthread.so.0 "-Wl,--pop-state")
  endif()
endfunction()
