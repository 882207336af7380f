/* The configuration that CPython's headers expect on 64-bit Windows, as far
   as an extension module built against the limited API of 3.13 with
   MinGW-w64 needs it. Written for this project from what the headers of
   CPython 3.13 test (Python.h, pyport.h, exports.h, pymacconfig.h): the
   interpreter the modules load into is the python.org build for Windows,
   whose python3.dll exports the stable ABI (see cross_checks/python3.def).
   The build puts this file in place of the host's pyconfig.h in a copy of
   the host interpreter's headers (cross_checks/cmake/FindPython.cmake). */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD

/* The interpreter is a DLL: the API is imported from it (__declspec(dllimport),
   which data such as the exception objects need) and PyMODINIT_FUNC exports
   the module's init function. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* LLP64: long stays 32 bits wide. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_DOUBLE 8
#define SIZEOF_FLOAT 4
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_MAX_ALIGN_T 8

typedef long long Py_ssize_t;
#define HAVE_PY_SSIZE_T 1
#define PY_SSIZE_T_MAX LLONG_MAX

#define HAVE_LONG_LONG 1
#define PY_LONG_LONG long long
#define PY_LLONG_MIN LLONG_MIN
#define PY_LLONG_MAX LLONG_MAX
#define PY_ULLONG_MAX ULLONG_MAX

#define HAVE_WCHAR_H 1
#define HAVE_STDDEF_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1

#define PY_HAVE_THREAD_NATIVE_ID

#endif /* Py_CONFIG_H */
