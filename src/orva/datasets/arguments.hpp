// Arguments handed on by name: a dataset constructor or builder factory whose signature shares
// parameters with the callable it calls passes those arguments on as keywords.
#pragma once

#include "pykit/pykit.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace orva::datasets {

// The named arguments of the call `a` (defaults filled in), in the order of its signature, as
// keywords for a callable that takes the same names; the parameters in `left_out` stay behind.
inline pybind11::dict keywords_except(const pykit::Args& a, std::initializer_list<std::string_view> left_out) {
    pybind11::dict keywords;
    for (const std::string& name : a.names())
        if (std::find(left_out.begin(), left_out.end(), name) == left_out.end())
            keywords[pybind11::str(name)] = a[name];
    return keywords;
}

}  // namespace orva::datasets
