# Which zlib the core streams with, as the target `morv_zlib` (linked by
# morv_core), and its version in MORV_ZLIB_VERSION:
#
#   MORV_BUNDLED_ZLIB=AUTO  the system's zlib where CMake finds one, the copy
#                           under third_party/zlib otherwise (the default);
#   MORV_BUNDLED_ZLIB=ON    always the bundled copy;
#   MORV_BUNDLED_ZLIB=OFF   the system's zlib, which must then be there.
#
# Of the system's zlib, the static archive is preferred, so that an extension
# module needs no libz at run time (the Linux wheel is built that way). An
# archive that is not position-independent cannot be linked into a shared
# module, whatever the compiler: each library found is probed by linking it
# as the build will, and the shared library is taken where the archive does
# not link, the bundled copy where neither does (AUTO).
#
#   include(cmake/MorvZlib.cmake)   (after MORV_BUILDS_MODULES is set)
set(MORV_BUNDLED_ZLIB AUTO CACHE STRING
    "zlib: AUTO (the system's where found, else the bundled copy), ON (the bundled copy), OFF (the system's)")
set_property(CACHE MORV_BUNDLED_ZLIB PROPERTY STRINGS AUTO ON OFF)
string(TOUPPER "${MORV_BUNDLED_ZLIB}" morv_zlib_choice)
if(NOT morv_zlib_choice MATCHES "^(AUTO|ON|OFF)$")
  message(FATAL_ERROR "MORV_BUNDLED_ZLIB is AUTO, ON or OFF, not ${MORV_BUNDLED_ZLIB}")
endif()

add_library(morv_zlib INTERFACE)
set(morv_zlib_probe_exports ${CMAKE_CURRENT_LIST_DIR}/python_extension.map)

# Sets $2 to whether the zlib library $1 links into what this build makes of
# it: on ELF systems a shared module, linked as the extension modules are
# (position-independent code, only PyInit_* exported); elsewhere, and for
# builds of the core alone, a program. A zlib made for another compiler (a
# MinGW libz.a found by MSVC) fails here rather than in the build.
function(morv_zlib_links library result)
  include(CheckCSourceCompiles)
  set(CMAKE_REQUIRED_QUIET ON)
  set(CMAKE_REQUIRED_INCLUDES ${ZLIB_INCLUDE_DIRS})
  set(CMAKE_REQUIRED_LIBRARIES ${library})
  if(MORV_BUILDS_MODULES AND NOT WIN32 AND NOT APPLE)
    # Compiled as a module's code is: for a shared object, not for a program
    # (which CMAKE_POSITION_INDEPENDENT_CODE would make it, with -fPIE).
    set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
    set(CMAKE_REQUIRED_FLAGS ${CMAKE_C_COMPILE_OPTIONS_PIC})
    set(CMAKE_REQUIRED_LINK_OPTIONS -shared "-Wl,--version-script=${morv_zlib_probe_exports}")
  endif()
  # The verdict belongs to this library and these flags: probed on every configure.
  unset(MORV_ZLIB_LINKS CACHE)
  check_c_source_compiles([[
#include <zlib.h>
int PyInit_probe(void) {
    z_stream stream = {0};
    int status = inflateInit2(&stream, -15);
    inflateEnd(&stream);
    return status + (int)crc32(0, Z_NULL, 0);
}
int main(void) { return PyInit_probe(); }
]] MORV_ZLIB_LINKS)
  set(${result} ${MORV_ZLIB_LINKS} PARENT_SCOPE)
  unset(MORV_ZLIB_LINKS CACHE)
endfunction()

# Where `library` links as the modules will: morv_zlib takes `item` (its
# imported target, or the file itself) and the status line names it `what`.
# Sets morv_zlib_fits either way.
macro(morv_zlib_take library item what)
  morv_zlib_links("${library}" morv_zlib_fits)
  if(morv_zlib_fits)
    target_include_directories(morv_zlib INTERFACE ${ZLIB_INCLUDE_DIRS})
    target_link_libraries(morv_zlib INTERFACE ${item})
    set(morv_zlib_source "${what}")
    set(MORV_ZLIB_VERSION ${ZLIB_VERSION})
  endif()
endmacro()

set(morv_zlib_source "none found")
if(NOT morv_zlib_choice STREQUAL "ON")
  set(ZLIB_USE_STATIC_LIBS ON)
  find_package(ZLIB QUIET)
  if(ZLIB_FOUND)
    morv_zlib_take("${ZLIB_LIBRARIES}" ZLIB::ZLIB "the system's static ${ZLIB_LIBRARIES}")
    if(NOT morv_zlib_fits)
      # Code built for programs (as Debian's libz.a is, -fPIE) refers to its
      # own globals directly: a module may hold it only where the linker can
      # bind those references inside the module (ours keeps every symbol of
      # the archive local), and code built for fixed addresses never fits.
      # The shared library is then taken, from beside the archive (FindZLIB's
      # imported target names the archive).
      message(STATUS "The system's ${ZLIB_LIBRARIES} cannot be linked into this build's modules "
                     "(not position-independent code, or made for another compiler)")
      set(morv_zlib_source "${ZLIB_LIBRARIES}, which does not link, and no shared library beside it that does")
      get_filename_component(morv_zlib_dir "${ZLIB_LIBRARIES}" DIRECTORY)
      set(morv_saved_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
      if(WIN32)
        set(CMAKE_FIND_LIBRARY_SUFFIXES ${CMAKE_IMPORT_LIBRARY_SUFFIX})
      else()
        set(CMAKE_FIND_LIBRARY_SUFFIXES ${CMAKE_SHARED_LIBRARY_SUFFIX})
      endif()
      find_library(MORV_ZLIB_SHARED_LIBRARY NAMES z zlib PATHS ${morv_zlib_dir} NO_DEFAULT_PATH)
      set(CMAKE_FIND_LIBRARY_SUFFIXES ${morv_saved_suffixes})
      if(MORV_ZLIB_SHARED_LIBRARY)
        morv_zlib_take("${MORV_ZLIB_SHARED_LIBRARY}" "${MORV_ZLIB_SHARED_LIBRARY}"
                       "the system's shared ${MORV_ZLIB_SHARED_LIBRARY}")
      endif()
    endif()
  else()
    set(ZLIB_USE_STATIC_LIBS OFF)
    find_package(ZLIB QUIET)
    if(ZLIB_FOUND)
      set(morv_zlib_source "${ZLIB_LIBRARIES}, which does not link")
      morv_zlib_take("${ZLIB_LIBRARIES}" ZLIB::ZLIB "the system's shared ${ZLIB_LIBRARIES}")
    endif()
  endif()
endif()

if(NOT MORV_ZLIB_VERSION)
  if(morv_zlib_choice STREQUAL "OFF")
    message(FATAL_ERROR "MORV_BUNDLED_ZLIB is OFF but no usable zlib was found (${morv_zlib_source}): "
                        "install zlib's development files, or configure with MORV_BUNDLED_ZLIB=AUTO or ON")
  endif()
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/third_party/zlib)
  target_link_libraries(morv_zlib INTERFACE morv_bundled_zlib)
  set(morv_zlib_source "the bundled copy (third_party/zlib)")
endif()
message(STATUS "zlib ${MORV_ZLIB_VERSION}: ${morv_zlib_source} (MORV_BUNDLED_ZLIB=${MORV_BUNDLED_ZLIB})")
