// The hand-off of a sample buffer to NumPy, without a copy.
#pragma once

#include <cstddef>

#include "channels/catalogue.h"
#include "channels/channel_data.h"
#include "python_glue/python.h"

namespace morv::py {

// A float64 array of shape (grid.ilength, grid.jlength, curve_length) viewing
// `samples`, whose ownership passes to a private owner object that is the
// base of the array; nullptr with an exception set on failure. A reshape that
// NumPy refuses (a count of curves that does not fit the grid) is raised as
// the reader's OSError carrying NumPy's exception; a NumPy that cannot be
// imported or does not fit, or an array that cannot be made, as the internal
// failure.
PyObject* make_sample_array(SampleBuffer samples, GridSize grid, std::size_t curve_length);

}  // namespace morv::py
