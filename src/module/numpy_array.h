// The hand-off of a sample buffer to NumPy, without a copy.
#pragma once

#include <cstddef>
#include <optional>

#include "channels/catalogue.h"
#include "channels/samples.h"
#include "errors/result.h"
#include "module/python.h"

namespace morv::py {

// A float64 array of shape (grid.ilength, grid.jlength, curve_length) viewing
// `samples`, whose ownership passes to a private owner object that is the
// base of the array. Failures: ReaderError Python (the reshape, e.g. a count
// of curves that does not fit the grid) as `error`; a failed NumPy import or
// array creation raises the internal failure and returns nullptr with
// `error` left empty.
struct SampleArrayOutcome {
    PyObject* array = nullptr;
    std::optional<ReaderError> error;
};
SampleArrayOutcome make_sample_array(SampleBuffer samples, GridSize grid, std::size_t curve_length);

}  // namespace morv::py
