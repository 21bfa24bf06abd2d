// Set differences of labels or values, shared by the data checks.
#pragma once

#include "orva/datasets/value_order.hpp"
#include "pykit/pykit.hpp"

namespace orva {

// sorted(set(first) - set(second)): the distinct items of `first` that `second` lacks, ascending in
// the interpreter's order (a mix that cannot be ordered raises its TypeError); with `total`, a mix
// takes the datasets' one order of category values instead.
inline pybind11::object sorted_difference(pybind11::handle first, pybind11::handle second, bool total = false) {
    pybind11::set mine(pybind11::reinterpret_borrow<pybind11::object>(first));
    pybind11::set theirs(pybind11::reinterpret_borrow<pybind11::object>(second));
    if (total) return orva::datasets::sorted_all(mine - theirs);
    return pybind11::module_::import("builtins").attr("sorted")(mine - theirs);
}

}  // namespace orva
