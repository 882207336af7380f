# A stand-in for CMake's FindPython, for building the extension modules for a
# system that has no Python to build against here (Windows, macOS): what the
# project's build file asks of it, Python::SABIModule and python_add_library,
# made from the host interpreter's headers.
#   MORV_PYTHON_HEADERS  the host interpreter's include directory (its
#                        sysconfig "include" path)
#   MORV_PYCONFIG        a pyconfig.h of the target, put in place of the
#                        host's in a copy of those headers (optional)
#   MORV_PYTHON_IMPORTS  a .def of python3.dll's symbols (Windows): the
#                        modules link an import library made from it
set(MORV_PYTHON_HEADERS "" CACHE PATH "The host interpreter's include directory")
set(MORV_PYCONFIG "" CACHE FILEPATH "The target's pyconfig.h, if not the host's")
set(MORV_PYTHON_IMPORTS "" CACHE FILEPATH "The .def of python3.dll (Windows)")
if(NOT EXISTS "${MORV_PYTHON_HEADERS}/Python.h")
  message(FATAL_ERROR "MORV_PYTHON_HEADERS must name a directory with Python.h, not '${MORV_PYTHON_HEADERS}'")
endif()

set(headers ${MORV_PYTHON_HEADERS})
if(MORV_PYCONFIG)
  # Python.h includes "pyconfig.h" from its own directory first, so the
  # target's copy must lie beside it.
  set(headers ${CMAKE_BINARY_DIR}/python-headers)
  file(COPY ${MORV_PYTHON_HEADERS}/ DESTINATION ${headers})
  file(COPY_FILE ${MORV_PYCONFIG} ${headers}/pyconfig.h ONLY_IF_DIFFERENT)
endif()

add_library(Python::SABIModule INTERFACE IMPORTED)
set_target_properties(Python::SABIModule PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${headers})
if(WIN32)
  if(NOT MORV_PYTHON_IMPORTS)
    message(FATAL_ERROR "MORV_PYTHON_IMPORTS must name the .def of python3.dll")
  endif()
  set(import_library ${CMAKE_BINARY_DIR}/libpython3.dll.a)
  if(MORV_DLLTOOL_MACHINE)
    # A toolchain that names its own dlltool (LLVM's options) and the machine.
    add_custom_command(OUTPUT ${import_library}
                       COMMAND ${MORV_DLLTOOL} -m ${MORV_DLLTOOL_MACHINE} -d ${MORV_PYTHON_IMPORTS} -D python3.dll
                               -l ${import_library}
                       DEPENDS ${MORV_PYTHON_IMPORTS} VERBATIM)
  else()
    find_program(MORV_DLLTOOL NAMES ${CMAKE_CXX_COMPILER_TARGET}-dlltool x86_64-w64-mingw32-dlltool REQUIRED)
    add_custom_command(OUTPUT ${import_library}
                       COMMAND ${MORV_DLLTOOL} --input-def ${MORV_PYTHON_IMPORTS} --dllname python3.dll
                               --output-lib ${import_library}
                       DEPENDS ${MORV_PYTHON_IMPORTS} VERBATIM)
  endif()
  add_custom_target(morv_python3_imports DEPENDS ${import_library})
  set_target_properties(Python::SABIModule PROPERTIES INTERFACE_LINK_LIBRARIES ${import_library})
elseif(APPLE)
  # Zig's Mach-O linker makes no loadable bundle (-bundle), so the modules are
  # linked as dylibs here, which Python loads just the same. Python's symbols
  # are looked up in the interpreter when the module loads.
  set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS -shared)
  set_target_properties(Python::SABIModule PROPERTIES INTERFACE_LINK_OPTIONS "LINKER:-undefined,dynamic_lookup")
endif()

set(Python_FOUND TRUE)
set(Python_Interpreter_FOUND TRUE)
set(Python_Development.SABIModule_FOUND TRUE)

# python_add_library(<name> MODULE USE_SABI <major.minor> [WITH_SOABI] <sources>...)
function(python_add_library name type)
  cmake_parse_arguments(PARSE_ARGV 2 arg "WITH_SOABI" "USE_SABI" "")
  if(NOT type STREQUAL "MODULE" OR NOT arg_USE_SABI MATCHES "^([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "python_add_library stand-in: only MODULE USE_SABI <major.minor>")
  endif()
  math(EXPR limited_api "(${CMAKE_MATCH_1} << 24) | (${CMAKE_MATCH_2} << 16)" OUTPUT_FORMAT HEXADECIMAL)
  add_library(${name} MODULE ${arg_UNPARSED_ARGUMENTS})
  target_compile_definitions(${name} PRIVATE Py_LIMITED_API=${limited_api})
  target_link_libraries(${name} PRIVATE Python::SABIModule)
  if(WIN32)
    add_dependencies(${name} morv_python3_imports)
    # Nothing but python3.dll and the system's DLLs: the C++ runtime and
    # winpthread are linked in from their static archives. (Zig links its
    # libc++ in anyway, and reads -static beside -shared as "make an archive".)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_link_options(${name} PRIVATE -static)
    endif()
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".pyd")
  else()
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".abi3.so")
  endif()
endfunction()
