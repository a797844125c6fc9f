// Bodies of the module's functions and methods; registered in module.cpp.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <vector>

#include "quillfern_function.hpp"
#include "strict_int.hpp"

namespace nb = nanobind;

// The vectors a and b are the lower and upper bounds of the box. The five integers after tol carry
// the quillfern_opts_t fields of the same names; fit_f32 differs only in the bound type.
nb::object fit_f64(nb::object callable, Int32Arg input_dim, Int32Arg output_dim,
                   std::vector<double> a, std::vector<double> b, double tol, Int32Arg tol_kind,
                   Int32Arg max_depth, Int32Arg max_memory_mib, Int32Arg allow_max_depth_leaves,
                   Int32Arg min_uniform_depth);
nb::object fit_f32(nb::object callable, Int32Arg input_dim, Int32Arg output_dim,
                   std::vector<float> a, std::vector<float> b, double tol, Int32Arg tol_kind,
                   Int32Arg max_depth, Int32Arg max_memory_mib, Int32Arg allow_max_depth_leaves,
                   Int32Arg min_uniform_depth);

// Each evaluation body reads the handle's dtype and runs the float or double entry to match. out
// may be None, which gives a new array.
nb::object eval_one(const QuillfernFunction& f, nb::handle x);
nb::object eval_multi(const QuillfernFunction& f, nb::handle x, nb::handle out);
nb::object eval_sorted(const QuillfernFunction& f, nb::handle x, nb::handle out);
nb::object eval_multi_soa(const QuillfernFunction& f, nb::handle x);
