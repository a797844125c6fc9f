// How an error text names a Python object that could not be converted.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace nb = nanobind;

// The object's type name, and for a NumPy array its shape and dtype. Never raises.
std::string describe_python_object(nb::handle obj);
