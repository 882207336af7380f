// The one place that includes Python.h, restricted to the stable ABI of the
// oldest CPython served (the build defines Py_LIMITED_API from pyproject.toml).
#pragma once

#ifndef Py_LIMITED_API
#error "the build defines Py_LIMITED_API"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
