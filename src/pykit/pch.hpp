// Precompiled header of the extension: the pybind11 headers every module file includes.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/eval.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>
