# Linking for an extension module that loads on any x86-64 Linux with glibc
# 2.17 or newer, whatever C++ runtime that system has:
#  - the C++ runtime comes from its static archive, and so do the compiler's
#    helper routines (libgcc.a, always linked statically);
#  - the unwinder stays in the shared libgcc_s.so.1, which every glibc system
#    has: the static unwinder of a GCC built on glibc 2.35 or newer looks up
#    frames with _dl_find_object@GLIBC_2.35, which older systems lack, and it
#    has no fallback once built that way;
#  - src/platform/ holds the definitions that keep the static runtime from
#    binding symbols that only newer C libraries have (the runtime's thread
#    calls are sent there with --wrap);
#  - only the module's init function is exported (cmake/python_extension.map).
# Code is compiled for the baseline instruction set: the build adds no -march,
# and one given in the flags draws a warning (which `make check-wheel` refuses).
#
#   morv_portable_extension(<target>)
set(MORV_EXTENSION_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/python_extension.map)
set(MORV_PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/platform/single_threaded.cpp
                          ${CMAKE_CURRENT_LIST_DIR}/../src/platform/thread_symbols.cpp)

function(morv_portable_extension target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    message(STATUS "${target}: not a GCC build for Linux, linked with the defaults")
    return()
  endif()
  string(REGEX MATCH "-march=[^ ]+" march "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}")
  if(march AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64" AND NOT march STREQUAL "-march=x86-64")
    message(WARNING "${target} is built with ${march}: it runs only on processors that have "
                    "what that names, not on every x86-64")
  endif()
  # Object files of the module itself (not an archive), so that they are
  # linked whether or not anything has asked for them yet.
  target_sources(${target} PRIVATE ${MORV_PLATFORM_SOURCES})
  target_link_options(${target} PRIVATE
    -static-libstdc++
    "LINKER:--version-script=${MORV_EXTENSION_EXPORTS}"
    LINKER:--wrap=pthread_create
    LINKER:--wrap=pthread_join
    # Unused sections (most of the C++ runtime) are left out of the module.
    LINKER:--gc-sections)
  # Where the C library is older than 2.34, the thread functions bound in
  # src/platform/thread_symbols.cpp live in libpthread; newer ones keep an
  # empty libpthread for modules that name it.
  target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" -l:libpthread.so.0 "-Wl,--pop-state")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${MORV_EXTENSION_EXPORTS})
endfunction()
